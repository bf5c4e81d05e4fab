// The shell may name its operations.
constexpr const char* C = "SmartCameraPlugin::DecodeFrame";
