// A library that logged through constant call sites is unloaded while its
// records still wait in the engine's rings: the records keep their message,
// keys and texts, which the worker took from the library's descriptors
// before the library went. A program of its own: it exports its symbols to
// the library.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvik/formatters/JSON.h"
#include "support/engine_doubles.h"

namespace apptest::unload {
namespace {

using namespace orvik;
using namespace orvik::testing;

using PluginLog = void (*)(const Logger*, int);

TEST(SiteUnload, RecordsOfAnUnloadedLibraryKeepTheirText) {
  // The worker naps for up to a second between passes: the library's
  // records are still in the ring when it is unloaded.
  auto eng = MustNew({MaxDelay(std::chrono::seconds(1))});
  ASSERT_TRUE(eng);
  auto json = std::make_shared<formatters::JSON>();
  json->DisableTimestamp = true;
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(
      eng->AddTarget(target, "rec", std::make_shared<StdFilter>(Level::Trace, Level{}), json, 100)
          .ok());
  const Logger log = eng->NewLogger();
  // This thread's ring and logger are in place first, so that the
  // library's records are written into the ring by its own sites.
  ORVIK_SITE_INFO(log, "host", Int("n", 0), String("where", "host text"));
  ASSERT_TRUE(eng->Flush().ok());

  void* h = dlopen(ORVIK_SITE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto* logFromPlugin = reinterpret_cast<PluginLog>(dlsym(h, "orvik_site_plugin_log"));
  ASSERT_NE(logFromPlugin, nullptr) << dlerror();
  logFromPlugin(&log, 1);
  logFromPlugin(&log, 2);
  ASSERT_EQ(dlclose(h), 0);
  ASSERT_EQ(dlopen(ORVIK_SITE_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library is still loaded";

  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(target->Lines(),
            (std::vector<std::string>{
                R"({"level":"info","msg":"host","n":0,"where":"host text"})"
                "\n",
                R"({"level":"info","msg":"from the plugin","n":1,"where":"plugin text"})"
                "\n",
                R"({"level":"info","msg":"from the plugin","n":2,"where":"plugin text"})"
                "\n"}));
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace apptest::unload
