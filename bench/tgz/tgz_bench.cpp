// Runs one archive operation of the tgz package and reports its wall time and the process's peak
// resident memory before and after it, one "key=value" line on standard output:
//
//   tgz_bench tar <srcDir> <dst.tar>              TarFile
//   tgz_bench gunzip-untar <bundle.tar.gz> <dir>  GunzipFile into <dir>, then UntarFile there (the bundle
//                                                 itself is kept): the gzip reader that the install's
//                                                 streamed unpacking (UnpackTarGz) shares, and the tar
//                                                 reader, from files (bench/install --probe measures the
//                                                 install's own way)
//
// One operation per process, because the peak (ru_maxrss) never goes down.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pkg/tgz/tgz.hpp"

namespace {

long peakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int usage() {
  std::fprintf(stderr, "usage: tgz_bench tar <srcDir> <dst.tar> | gunzip-untar <bundle.tar.gz> <dir>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string mode = argv[1];
  const std::string from = argv[2];
  const std::string to = argv[3];
  const long before = peakRssKib();
  const auto start = std::chrono::steady_clock::now();

  zelkctl::Status status;
  if (mode == "tar") {
    status = zelkctl::tgz::TarFile(from, to);
  } else if (mode == "gunzip-untar") {
    auto tar = zelkctl::tgz::GunzipFile(from, to, zelkctl::tgz::Source::keep);
    status = tar ? zelkctl::tgz::UntarFile(*tar, to, zelkctl::tgz::Source::remove)
                 : zelkctl::Status(std::unexpected(tar.error()));
  } else {
    return usage();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), status.error().text().c_str());
    return 1;
  }
  std::printf("mode=%s seconds=%.3f peak_rss_before_kib=%ld peak_rss_kib=%ld\n", mode.c_str(), elapsed.count(), before,
              peakRssKib());
  return 0;
}
