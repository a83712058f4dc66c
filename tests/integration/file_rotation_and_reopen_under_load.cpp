// Ten threads log through the engine into one file target while it rotates
// by size, and while the file is moved away and reopened as an outside
// rotator does it: every record ends up in exactly one file, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvik/targets/File.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int loggingThreads = 10;
constexpr int recordsPerThread = 2000;

class FileUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvik-load-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Logs from ten threads while `during` runs on this one, then shuts down.
  void logThrough(const std::shared_ptr<targets::File>& file, const std::function<void()>& during) {
    eng = MustNew({OnLoggerError(errors.Callback())});
    ASSERT_TRUE(eng);
    ASSERT_TRUE(
        eng->AddTarget(file, "file", std::make_shared<StdFilter>(Level::Info, Level{}), nullptr, 64)
            .ok());
    std::atomic<int> running{loggingThreads};
    std::vector<std::thread> ts;
    for (int t = 0; t < loggingThreads; ++t) {
      ts.emplace_back([&, t] {
        Logger log = eng->NewLogger().With(Int("t", t));
        for (int i = 0; i < recordsPerThread; ++i) {
          log.Log(Level::Info, "record", Int("i", i), String("pad", "abcdefghijklmnopqrstuvwxyz"));
        }
        running.fetch_sub(1);
      });
    }
    while (running.load() > 0) during();
    for (auto& t : ts) t.join();
    ASSERT_TRUE(eng->Shutdown().ok());
  }

  // Every line of every file in the folder, checked whole, counted by
  // (thread, index).
  void expectEveryRecordOnce() {
    constexpr std::string_view pad = "abcdefghijklmnopqrstuvwxyz";
    std::map<std::pair<int, int>, int> seen;
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++files;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), {});
      ASSERT_TRUE(all.empty() || all.back() == '\n') << e.path() << " ends inside a record";
      std::size_t start = 0;
      while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        const std::string l = all.substr(start, end - start);
        start = end + 1;
        // "<date> <time> <zone> info record t=T i=I pad=...", whole.
        int t = -1, i = -1, used = 0;
        const bool whole = std::sscanf(l.c_str(), "%*s %*s %*s info record t=%d i=%d pad=%n", &t,
                                       &i, &used) == 2 &&
                           used > 0 &&
                           std::string_view(l).substr(static_cast<std::size_t>(used)) == pad;
        ASSERT_TRUE(whole) << e.path() << ": " << l;
        ++seen[{t, i}];
      }
    }
    EXPECT_GT(files, 2u);
    EXPECT_EQ(seen.size(), std::size_t{loggingThreads * recordsPerThread});
    for (const auto& [key, n] : seen) {
      ASSERT_EQ(n, 1) << "t=" << key.first << " i=" << key.second;
    }
  }

  fs::path dir;
  ErrorLog errors;
  std::unique_ptr<Orvik> eng;
};

TEST_F(FileUnderLoad, SizeRotationLosesSplitsAndRepeatsNothing) {
  targets::FileOptions o;
  o.Path = (dir / "app.log").string();
  o.MaxBytes = 64 << 10;
  o.MaxFiles = 1000;  // enough to keep every file of the run
  auto file = targets::NewFileTarget(std::make_shared<const targets::FileOptions>(o));
  ASSERT_TRUE(file.ok());
  logThrough(*file, [] { std::this_thread::yield(); });
  EXPECT_TRUE(errors.Messages().empty()) << errors.Messages()[0];
  expectEveryRecordOnce();
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_LE(fs::file_size(e.path()), std::uintmax_t{64 << 10}) << e.path();
  }
}

TEST_F(FileUnderLoad, MoveAndReopenLosesSplitsAndRepeatsNothing) {
  targets::FileOptions o;
  o.Path = (dir / "app.log").string();
  auto file = targets::NewFileTarget(std::make_shared<const targets::FileOptions>(o));
  ASSERT_TRUE(file.ok());
  int moves = 0;
  logThrough(*file, [&] {
    // What an outside rotator does: move the file, then ask for a reopen.
    std::error_code ec;
    fs::rename(dir / "app.log", dir / ("moved." + std::to_string(moves)), ec);
    if (!ec) {
      ++moves;
      (*file)->Reopen();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_TRUE(errors.Messages().empty()) << errors.Messages()[0];
  EXPECT_GT(moves, 1);
  expectEveryRecordOnce();
}

}  // namespace
}  // namespace orvik
