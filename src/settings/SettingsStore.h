// The console user's settings in the registry (HKEY_USERS\<SID> + SETTINGS_KEY):
// read into the settings record, defaults stored for missing values, and the
// write-back of a background choice the plug-in had to change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/Notices.h"
#include "base/SharedString.h"
#include "settings/SmartCameraSettings.h"

// Reads every value into settings; a missing one gets its default stored and
// MSG_SETTINGS_CHANGED posted once. A background file that differs from
// backImgPath replaces it and raises backgroundChanged.
bool LoadSettingsFromRegistry(const SharedWString& userSid, SmartCameraSettings& settings,
                              SharedWString& backImgPath, std::atomic<std::uint32_t>& backgroundChanged,
                              const NoticeSink& notices);

// Writes the background mode and file back, as the user would have chosen them.
void StoreBackgroundChoice(const std::wstring& userSid, std::int32_t mode, const std::wstring& path);
