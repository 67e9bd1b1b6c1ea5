// A real file system whose reads fail with EIO over byte ranges a test names: files served from
// memory through FUSE, mounted on a fresh folder for the fixture's lifetime. Reads bypass the
// page cache, so every read the code under test makes reaches the file system as it was made.
//
//   test::FailingFs fs({{"mic.wav", {bytes, {{1000, 1200}}}}});   // bytes 1000..1199 fail
//   if (!fs.mounted()) GTEST_SKIP() << fs.why();
//   processing::cut_into_pieces(fs.root(), Source::Mic);
#pragma once

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvenix::test {

class FailingFs {
 public:
  struct File {
    std::string bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> failing;  // [from, to) byte ranges
  };

  explicit FailingFs(std::map<std::string, File> files) : files_(std::move(files)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvenix-fuse-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      why_ = "no temporary folder";
      return;
    }
    root_ = tmpl;
    static fuse_operations ops = make_ops();
    char name[] = "talvenix-failing-fs";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!fuse_) {
      why_ = "fuse_new failed";
      return;
    }
    if (fuse_mount(fuse_, root_.c_str()) != 0) {
      why_ = "FUSE cannot be mounted here (no /dev/fuse or no permission to mount)";
      fuse_destroy(fuse_);
      fuse_ = nullptr;
      return;
    }
    loop_ = std::thread([this] { fuse_loop(fuse_); });
  }

  ~FailingFs() {
    if (fuse_) {
      fuse_exit(fuse_);
      fuse_unmount(fuse_);
      loop_.join();
      fuse_destroy(fuse_);
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove(root_, ec);
  }
  FailingFs(const FailingFs&) = delete;
  FailingFs& operator=(const FailingFs&) = delete;

  // From now on, reads of `name` over these byte ranges fail (a disk that fails under a reader).
  void fail_reads(const std::string& name,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    std::lock_guard lock(mutex_);
    files_.at(name).failing = std::move(ranges);
  }

  bool mounted() const { return fuse_ != nullptr; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  static FailingFs& self() { return *static_cast<FailingFs*>(fuse_get_context()->private_data); }

  const File* find(const char* path) const {
    auto it = files_.find(path[0] == '/' ? path + 1 : path);
    return it == files_.end() ? nullptr : &it->second;
  }

  static fuse_operations make_ops() {
    fuse_operations ops{};
    ops.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
      std::memset(st, 0, sizeof *st);
      if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
      }
      const File* f = self().find(path);
      if (!f) return -ENOENT;
      st->st_mode = S_IFREG | 0444;
      st->st_nlink = 1;
      st->st_size = static_cast<off_t>(f->bytes.size());
      return 0;
    };
    ops.open = [](const char* path, fuse_file_info* fi) -> int {
      if (!self().find(path)) return -ENOENT;
      fi->direct_io = 1;
      return 0;
    };
    ops.read = [](const char* path, char* buf, std::size_t size, off_t off,
                  fuse_file_info*) -> int {
      const File* f = self().find(path);
      if (!f) return -ENOENT;
      auto from = static_cast<std::uint64_t>(off);
      if (from >= f->bytes.size()) return 0;
      std::size_t n = std::min<std::size_t>(size, f->bytes.size() - from);
      std::lock_guard lock(self().mutex_);
      for (const auto& [bad_from, bad_to] : f->failing)
        if (from < bad_to && bad_from < from + n) return -EIO;
      std::memcpy(buf, f->bytes.data() + from, n);
      return static_cast<int>(n);
    };
    return ops;
  }

  std::map<std::string, File> files_;
  std::mutex mutex_;  // the failing ranges, changed while the file system serves reads
  std::filesystem::path root_;
  std::string why_;
  fuse* fuse_ = nullptr;
  std::thread loop_;
};

}  // namespace talvenix::test
