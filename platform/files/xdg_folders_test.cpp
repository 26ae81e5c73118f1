#include "platform/files/xdg_folders.h"

#include <gtest/gtest.h>

#include "platform/files/scoped_env.h"

namespace tolvane::files {
namespace {

using testing::ScopedEnv;

TEST(XdgBaseFolderTest, VariableWhenAbsoluteElseUnderHome) {
  ScopedEnv home("HOME", "/home/owner");
  struct Case {
    XdgBase base;
    const char* variable;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {XdgBase::config, "XDG_CONFIG_HOME", "/cfg", "/cfg"},
      {XdgBase::config, "XDG_CONFIG_HOME", nullptr, "/home/owner/.config"},
      {XdgBase::data, "XDG_DATA_HOME", "relative/ignored", "/home/owner/.local/share"},
      {XdgBase::data, "XDG_DATA_HOME", "/data", "/data"},
      {XdgBase::state, "XDG_STATE_HOME", "", "/home/owner/.local/state"},
      {XdgBase::state, "XDG_STATE_HOME", "/state", "/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    ScopedEnv variable(c.variable, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(xdgBaseFolder(c.base), std::filesystem::path(c.expected));
  }
}

TEST(XdgBaseFolderTest, NoHomeAtAllIsAnError) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_THROW(xdgBaseFolder(XdgBase::data), std::runtime_error);
}

}  // namespace
}  // namespace tolvane::files
