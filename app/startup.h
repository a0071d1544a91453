#pragma once

// Start-up pieces of the console, kept apart from main() so tests can call them.

#include <QString>

inline constexpr char APP_ICON_ICO[] = "Images/iconMorvane.ico";
inline constexpr char APP_ICON_JPG[] = "Images/iconMorvane.jpg";

// Gives QT_ENABLE_HIGHDPI_SCALING and QT_AUTO_SCREEN_SCALE_FACTOR the value "1", and
// QT_XCB_GL_INTEGRATION the value "none", when absent; a variable that is present, even
// empty, keeps its value.
void apply_environment_defaults();

// Makes the C library give a large block back to the system when it is freed, as Windows' heap
// does: a page filled by a restarted device clock takes tens of megabytes for a minute, and
// glibc would otherwise keep them for good once it has raised its own threshold. Returns
// whether the allocator took the setting (only glibc has it).
bool return_large_blocks_to_system();
// Set where return_large_blocks_to_system() exists: benchmark sources, also built against older
// trees, test for it.
#define STARTUP_RETURNS_LARGE_BLOCKS 1

// Asks Qt 5, before the application object exists, to scale by the screen's ratio and to give
// icons pixmaps of that ratio; Qt 6 always does both.
void apply_high_dpi_attributes();

// The directory against which data files are resolved: the executable's own
// directory (the unpack directory when running from a packaged build).
QString resource_base_dir();

// resource_base_dir() joined with a relative path using "/" separators.
QString resource_path(const QString &rel_path);

// The icon file to use: the .ico when it exists, else the .jpg when it exists,
// else an empty string. Only existence decides, not whether it decodes.
QString choose_icon_path();
QString choose_icon_path(const QString &base_dir);

// Gives the process its own identity in the Windows shell; nothing elsewhere.
// Returns whether a shell call was made.
bool set_shell_app_identity();

// The whole start-up sequence; returns the event loop's exit code.
int run_console(int &argc, char **argv);
