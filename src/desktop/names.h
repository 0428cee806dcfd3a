#pragma once
// The fixed names under which the desktop finds the search service.

namespace ondalux::desktop {

inline constexpr const char* kBusName = "com.brightfold.Ondalux.Search";
inline constexpr const char* kShellPath = "/com/brightfold/Ondalux/Search";
inline constexpr const char* kShellInterface = "org.gnome.Shell.SearchProvider2";
inline constexpr const char* kRunnerPath = "/runner";
inline constexpr const char* kRunnerInterface = "org.kde.krunner1";
inline constexpr const char* kApplicationID = "com.brightfold.Ondalux";
inline constexpr const char* kLaunchPrefix = "ondalux://asset/";
inline constexpr const char* kServiceSwitch = "--desktop-search-service";
/// The catalog setting, "enabled" when the feature is on.
inline constexpr const char* kSetting = "desktop-search";
inline constexpr const char* kEnabled = "enabled";

}  // namespace ondalux::desktop
