#!/bin/sh
# makensis for a 64-bit installer: CPack's script names no target, and makensis makes a
# 32-bit one unless told otherwise before the script is read.
exec makensis "-XTarget amd64-unicode" "$@"
