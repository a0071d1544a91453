#pragma once

// What the CAL status code of a self-calibration result line means.

#include <QString>

// The device's wording of a code; "Unknown (0x..)" for a code it does not define.
QString calib_status_text(int code);

// Whether a code ends the calibration (failed, timed out, invalid or completed).
bool is_final_calib_code(int code);
