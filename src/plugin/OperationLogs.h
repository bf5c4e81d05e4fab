// The contexts of the plug-in's lines, one per operation, as the host's log
// has always shown them. Only the shell names operations; the subsystems are
// handed these.
#pragma once

#include "base/OperationLog.h"

// The lines the process thread writes itself (its body is the lambda Start runs).
inline constexpr const char* PROCESS_THREAD_CONTEXT = "SmartCameraPlugin::Start::<lambda_1>::operator ()";

inline constexpr OperationLog PROCESS_THREAD_LOG{PROCESS_THREAD_CONTEXT};
inline constexpr OperationLog CREATE_FILTER_HANDLE_LOG{"SmartCameraPlugin::CreateFilterHandle"};
inline constexpr OperationLog OPEN_DRIVER_LOG{"SmartCameraPlugin::OpenDriver"};
inline constexpr OperationLog CLOSE_DRIVER_LOG{"SmartCameraPlugin::CloseDriver"};
inline constexpr OperationLog DECODE_FRAME_LOG{"SmartCameraPlugin::DecodeFrame"};
inline constexpr OperationLog ENCODE_FRAME_LOG{"SmartCameraPlugin::EncodeFrame"};
inline constexpr OperationLog DROP_FRAME_RATE_LOG{"SmartCameraPlugin::getDropFrameRate"};
inline constexpr OperationLog LOAD_SWITCH_OFF_IMAGE_LOG{"SmartCameraPlugin::LoadSwitchOffImage"};
inline constexpr OperationLog LOAD_BACK_IMAGE_LOG{"SmartCameraPlugin::LoadBackImage"};
inline constexpr OperationLog BACKGROUND_REPLACEMENT_LOG{"SmartCameraPlugin::ProcessBackgroundReplacement"};
