// The disk guard on a real small disk: a tmpfs mounted for the test (root
// only; skipped where mounting is not allowed).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "backend/sync.h"
#include "testing/backend_fixture.h"

namespace kp {
namespace {

using testing::BackendTest;
using testing::bytesOf;
using testing::readText;
using testing::sha256Of;

// A tmpfs at a folder for as long as it lives; unmounted on every way out.
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64m") != 0) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& error() const { return error_; }
  bool resize(const char* size) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT,
                   fmt::format("size={}", size).c_str()) == 0;
  }
  int64_t available() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

 private:
  std::string dir_;
  std::string error_;
};

class SyncOnSmallDisk : public BackendTest {};

TEST_F(SyncOnSmallDisk, APlaylistLargerThanTheDiskPlaysWhatFitsAndKeepsTheDocumentsWritable) {
  SmallDisk disk(dir_.file("small"));
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  app = newApp(dir_.file("small"), Config{});
  std::filesystem::create_directories(fsPath(app->videosDir()));
  bind();

  // 5 videos of 15 MiB on a 64 MiB disk whose reserve is a tenth (6.4 MiB).
  constexpr int64_t kMiB = 1024 * 1024;
  std::string videos;
  std::vector<std::pair<std::string, std::string>> files;  // local name, data
  for (int i = 1; i <= 5; ++i) {
    std::string data = bytesOf(static_cast<size_t>(15 * kMiB), static_cast<unsigned>(i));
    std::string hash = sha256Of(data);
    be.putFile(fmt::format("/m/{}.mp4", i), data);
    if (!videos.empty()) videos += ",";
    videos += fmt::format(
        R"({{"id":{},"filename":"c.mp4","label":"Ролик {}","file_hash":"{}","order_index":{},)"
        R"("time_start":"","time_end":"","url":"/m/{}.mp4"}})",
        i, i, hash, i, i);
    files.push_back({localName(i, hash, "c.mp4"), std::move(data)});
  }
  be.setPlaylist("LOC1", "{\"videos\":[" + videos + "]}");
  auto ids = [&] {
    std::vector<int64_t> out;
    for (const Item& it : items()) out.push_back(it.id);
    return out;
  };

  SyncMemory memory;
  EXPECT_FALSE(syncOnce({}, *app, memory, syncEnv()).succeeded);
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2, 3}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(readText(joinPath(app->videosDir(), files[i].first)), files[i].second);
  EXPECT_GE(disk.available(), 64 * kMiB / 10);
  EXPECT_EQ(lastError().rfind("Мало места на диске: нужно ", 0), 0u) << lastError();
  EXPECT_EQ(logs.count("мало места на диске: "), 1);

  // The documents still have their room: a new binding and the playlist are
  // written, and nothing failed to be written.
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.pairingCode = "123456";
    app->saveStateLocked();
  }
  EXPECT_TRUE(app->saveDocuments());
  EXPECT_NE(readText(app->statePath()).find("123456"), std::string::npos);
  EXPECT_EQ(logs.count("запись "), 0);

  // The disk grows: the rest arrives at the next pass.
  ASSERT_TRUE(disk.resize("128m"));
  EXPECT_TRUE(syncOnce({}, *app, memory, syncEnv()).succeeded);
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(readText(joinPath(app->videosDir(), files[4].first)), files[4].second);
  EXPECT_EQ(lastError(), "");
  EXPECT_GE(disk.available(), 128 * kMiB / 10);
}

}  // namespace
}  // namespace kp
