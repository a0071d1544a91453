#pragma once

// Identity of the application: window title, version label, shell identity.
inline constexpr char APP_NAME[] = "tarnel_dovova";
inline constexpr char APP_VERSION[] = "1.0.1";
inline constexpr char APP_ID_PREFIX[] = "PellwickEmbedded";
