// A subsystem that names its caller.
void F();
constexpr const char* C = "SmartCameraPlugin::EncodeFrame";
