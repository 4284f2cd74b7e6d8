// The player's download and digest code driven from the command line, for
// bench/download-bench.sh.
//
//   download_driver get URL DEST [DIGEST]   download (resume, size and digest
//                                           checks, rename) into DEST
//   download_driver hash FILE               fileHash with SHA-256
//   download_driver rawhash FILE            libgcrypt SHA-256 over the file,
//                                           read in 1 MiB pieces, nothing else
//   download_driver rate URL DEST KBPS SECONDS
//                                           download with download_kbps KBPS
//                                           for SECONDS, then stop; prints
//                                           "received_bytes: N" and
//                                           "measured_kbps: R"
//
// Prints "seconds: S", and for get "rss_growth_kib: N" (peak resident size
// during the call minus the resident size before it).
#include <gcrypt.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/download.h"
#include "platform/log.h"

namespace {

long statusKib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: download_driver get URL DEST [DIGEST] | rate URL DEST KBPS SECONDS | hash FILE | "
        "rawhash FILE\n");
    return 2;
  }
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "get" && argc >= 4) {
    long before = statusKib("VmRSS:");
    kp::DigestMemory memory;
    kp::Status st =
        kp::download({}, nullptr, argv[2], "", argv[3], argc > 4 ? argv[4] : "", memory, "bench");
    if (!st) {
      std::fprintf(stderr, "download: %s\n", st.message().c_str());
      return 1;
    }
    std::printf("rss_growth_kib: %ld\n", statusKib("VmHWM:") - before);
  } else if (mode == "rate" && argc >= 6) {
    kp::Config cfg;
    cfg.downloadKbps = std::stoll(argv[4]);
    double seconds = std::stod(argv[5]);
    kp::DownloadLimits lim;
    lim.maxBytesPerSec = cfg.downloadBytesPerSec();
    std::string dest = argv[3];
    std::filesystem::remove(dest + ".part");
    std::stop_source stop;
    std::thread worker([&] {
      kp::DigestMemory memory;
      kp::Status st =
          kp::download(stop.get_token(), nullptr, argv[2], "", dest, "", memory, "bench", lim);
      if (!st && !stop.stop_requested())
        std::fprintf(stderr, "download: %s\n", st.message().c_str());
    });
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
    std::error_code ec;
    auto got = static_cast<long long>(std::filesystem::file_size(dest + ".part", ec));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop.request_stop();
    worker.join();
    std::filesystem::remove(dest + ".part");
    if (ec) {
      std::fprintf(stderr, "nothing received\n");
      return 1;
    }
    std::printf("received_bytes: %lld\nmeasured_kbps: %.1f\n", got,
                static_cast<double>(got) * 8 / 1000 / took);
  } else if (mode == "hash") {
    kp::Hasher h = *kp::newHashFor(std::string(64, '0'));
    auto d = kp::fileHash(argv[2], h);
    if (!d) return 1;
    std::printf("digest: %s\n", d->c_str());
  } else if (mode == "rawhash") {
    gcry_check_version(nullptr);
    gcry_md_hd_t h;
    gcry_md_open(&h, GCRY_MD_SHA256, 0);
    std::FILE* f = std::fopen(argv[2], "rb");
    if (!f) return 1;
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) gcry_md_write(h, buf.data(), n);
    std::fclose(f);
    const unsigned char* d = gcry_md_read(h, GCRY_MD_SHA256);
    std::printf("digest: ");
    for (int i = 0; i < 32; ++i) std::printf("%02x", d[i]);
    std::printf("\n");
    gcry_md_close(h);
  } else {
    return 2;
  }
  std::printf("seconds: %.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
