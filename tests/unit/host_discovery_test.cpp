// How the host finds a plug-in and what it refuses: the registration under
// HKCU\Software\MozillaPlugins\<id> or, failing that, HKLM, the DLL's version resource,
// the page's host.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "browser_side.h"
#include "plugin_discovery.h"
#include "plugin_loader.h"

namespace {

const char kMime[] = "application/x-vnd-kelvra-launcher";
const wchar_t kTestId[] = L"@kelvra.com/HostDiscoveryTest";

std::wstring pluginPath() { return programDirectory() + L"NPKelvraProxy.dll"; }
// A real DLL with a version resource but no MIMEType: the demo launcher.
std::wstring notAPluginPath() { return programDirectory() + L"KelvraDemoLauncher.dll"; }

bool keyExists(const std::wstring& id) {
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, (L"Software\\MozillaPlugins\\" + id).c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

std::wstring keyName(const std::wstring& id) { return L"Software\\MozillaPlugins\\" + id; }

void writeValue(HKEY root, const wchar_t* name, const wchar_t* value) {
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, keyName(kTestId).c_str(), 0, NULL, 0, KEY_WRITE,
                                           NULL, &key, NULL));
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

class HostDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { TearDown(); }
  void TearDown() override {
    host::unregisterPlugin(kTestId);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyName(kTestId).c_str());
  }
};

TEST(HostMimeField, ListsTheTypeExactlyOrAmongOthersIgnoringCase) {
  EXPECT_TRUE(host::mimeFieldLists(kMime, kMime));
  EXPECT_TRUE(host::mimeFieldLists("text/x-other|application/x-vnd-kelvra-launcher", kMime));
  EXPECT_TRUE(host::mimeFieldLists("application/x-vnd-kelvra-launcher|text/x-other", kMime));
  EXPECT_TRUE(host::mimeFieldLists("Application/X-VND-Kelvra-Launcher", kMime));
  EXPECT_FALSE(host::mimeFieldLists("", kMime));
  EXPECT_FALSE(host::mimeFieldLists("application/x-vnd-kelvra-launcher-old", kMime));
  EXPECT_FALSE(host::mimeFieldLists("x-application/x-vnd-kelvra-launcher", kMime));
  EXPECT_FALSE(host::mimeFieldLists("application/x-vnd-kelvra|launcher", kMime));
  EXPECT_FALSE(host::mimeFieldLists("text/x-other", kMime));
}

TEST(HostPageUrl, LocationHostIsTheHostAndPortInLowerCase) {
  EXPECT_EQ("www.kelvra.com", host::hostOfUrl("https://www.kelvra.com/play"));
  EXPECT_EQ("shop.kelvra.com:8443", host::hostOfUrl("https://Shop.KELVRA.com:8443/a?b#c"));
  EXPECT_EQ("www.kelvra.com", host::hostOfUrl("http://user:secret@www.kelvra.com/"));
  EXPECT_EQ("www.example.com", host::hostOfUrl("https://www.example.com"));
  EXPECT_EQ("kelvra.com.example.net", host::hostOfUrl("https://kelvra.com.example.net?x=1"));
  EXPECT_EQ("www.kelvra.com", host::hostOfUrl("www.kelvra.com/play"));
  EXPECT_EQ("", host::hostOfUrl("file:///C:/page.html"));
}

TEST_F(HostDiscoveryTest, TheVersionResourceMustListTheMimeType) {
  std::string reason;
  EXPECT_TRUE(host::pluginHandles(pluginPath(), kMime, &reason)) << reason;

  EXPECT_FALSE(host::pluginHandles(notAPluginPath(), kMime, &reason));
  EXPECT_NE(std::string::npos, reason.find("no MIMEType")) << reason;

  EXPECT_FALSE(host::pluginHandles(pluginPath(), "application/x-other", &reason));
  EXPECT_NE(std::string::npos, reason.find("handles \"application/x-vnd-kelvra-launcher\""))
      << reason;

  EXPECT_FALSE(host::pluginHandles(programDirectory() + L"NoSuchPlugin.dll", kMime, &reason));
  EXPECT_NE(std::string::npos, reason.find("does not exist")) << reason;
}

TEST_F(HostDiscoveryTest, RegistrationIsFoundWithTheFieldsOfTheVersionResource) {
  host::PluginRegistration found;
  EXPECT_FALSE(host::findRegisteredPlugin(kTestId, &found));

  std::string reason;
  ASSERT_TRUE(host::registerPlugin(kTestId, pluginPath(), kMime, &reason)) << reason;
  ASSERT_TRUE(host::findRegisteredPlugin(kTestId, &found));
  EXPECT_EQ(0, lstrcmpiW(pluginPath().c_str(), found.path.c_str())) << narrow(found.path);
  EXPECT_EQ(L"Kelvra Launcher Plugin", found.description);
  EXPECT_EQ(L"Kelvra Launcher Plugin", found.productName);
  EXPECT_EQ(L"Kelvra", found.vendor);
  EXPECT_EQ(L"1.2.7.22", found.version);

  EXPECT_TRUE(host::unregisterPlugin(kTestId));
  EXPECT_FALSE(keyExists(kTestId));
  EXPECT_FALSE(host::findRegisteredPlugin(kTestId, &found));
  EXPECT_TRUE(host::unregisterPlugin(kTestId)) << "nothing left to remove is no failure";
}

// A per-machine install registers under HKLM; the user's own registration comes first.
TEST_F(HostDiscoveryTest, TheMachineRegistrationServesWhenTheUserHasNone) {
  writeValue(HKEY_LOCAL_MACHINE, L"Path", L"C:\\machine\\NPKelvraProxy.dll");
  host::PluginRegistration found;
  ASSERT_TRUE(host::findRegisteredPlugin(kTestId, &found));
  EXPECT_EQ(L"C:\\machine\\NPKelvraProxy.dll", found.path);

  std::string reason;
  ASSERT_TRUE(host::registerPlugin(kTestId, pluginPath(), kMime, &reason)) << reason;
  ASSERT_TRUE(host::findRegisteredPlugin(kTestId, &found));
  EXPECT_EQ(0, lstrcmpiW(pluginPath().c_str(), found.path.c_str())) << narrow(found.path);
}

TEST_F(HostDiscoveryTest, ARelativePathIsRegisteredAbsolute) {
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  SetCurrentDirectoryW(programDirectory().c_str());
  std::string reason;
  bool registered = host::registerPlugin(kTestId, L"NPKelvraProxy.dll", kMime, &reason);
  SetCurrentDirectoryW(saved);
  ASSERT_TRUE(registered) << reason;
  host::PluginRegistration found;
  ASSERT_TRUE(host::findRegisteredPlugin(kTestId, &found));
  EXPECT_EQ(0, lstrcmpiW(pluginPath().c_str(), found.path.c_str())) << narrow(found.path);
}

TEST_F(HostDiscoveryTest, ADllThatDoesNotListTheTypeIsNotRegistered) {
  std::string reason;
  EXPECT_FALSE(host::registerPlugin(kTestId, notAPluginPath(), kMime, &reason));
  EXPECT_NE(std::string::npos, reason.find("no MIMEType")) << reason;
  EXPECT_FALSE(keyExists(kTestId));
}

TEST_F(HostDiscoveryTest, ARegistrationWithoutPathIsNoPlugin) {
  writeValue(HKEY_CURRENT_USER, L"Description", L"half written");
  host::PluginRegistration found;
  EXPECT_FALSE(host::findRegisteredPlugin(kTestId, &found));
  EXPECT_EQ(L"half written", found.description);
}

}  // namespace
