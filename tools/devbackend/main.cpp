// kp-devbackend: the demo backend for development and demonstrations.
//
//   kp-devbackend --dir DIR [--port N] [--operator-port N] [--location CODE]
//                 [--auto-claim] [--request-log FILE] [--quiet]
//
// Serves the player's backend protocol and an operator page on 127.0.0.1
// until interrupted (Ctrl+C or SIGTERM).
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "devbackend.h"

namespace {

// Goes to stdout when help is asked for and to stderr after a bad argument.
const char* kUsage =
    "usage: kp-devbackend --dir DIR [--port N] [--operator-port N] [--location CODE] [--auto-claim]\n"
    "                     [--request-log FILE] [--quiet]\n"
    "  --dir DIR            folder with settings.json, videos/, releases/ and state.json (created if missing)\n"
    "  --port N             backend protocol port on 127.0.0.1 (default 18080, 0: any free port)\n"
    "  --operator-port N    operator page port on 127.0.0.1 (default 18081, 0: any free port)\n"
    "  --location CODE      location code of the point when settings.json names none (default DEMO-1)\n"
    "  --auto-claim         bind every pairing code that registers, without the operator\n"
    "  --request-log FILE   append one line per protocol request to FILE: unix ms, method, path,\n"
    "                       status, request bytes, reply bytes (for load measurements)\n"
    "  --quiet              no log lines\n"
    "A development and demonstration tool: not a production backend.\n";

// Accepts only plain decimal digits over the whole string. "80x" stops early, "" and "-1" do not
// parse, and 70000 parses but exceeds 65535. On failure *out keeps its old value.
bool parsePort(const std::string& s, uint16_t* out) {
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kp::devbackend::Options opts;
  opts.apiPort = 18080;
  opts.operatorPort = 18081;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Drops one of two leading dashes, so --dir and -dir both match the single-dash names below.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so a value may itself contain one, as in --dir=/tmp/a=b.
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Takes the value after '=' or else consumes the next argument by advancing i. An empty value,
    // as in --dir=, passes here, so options that need text check for it themselves.
    auto need = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    bool ok = true;
    if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-dir") {
      ok = need() && !value.empty();
      opts.dir = value;
    } else if (a == "-port") {
      ok = need() && parsePort(value, &opts.apiPort);
    } else if (a == "-operator-port") {
      ok = need() && parsePort(value, &opts.operatorPort);
    } else if (a == "-location") {
      ok = need() && !value.empty();
      opts.location = value;
    } else if (a == "-auto-claim" && !hasValue) {
      // A switch given a value, such as --auto-claim=1, falls through to the bad-argument branch.
      opts.autoClaim = true;
    } else if (a == "-request-log") {
      ok = need() && !value.empty();
      opts.requestLog = value;
    } else if (a == "-quiet" && !hasValue) {
      opts.quiet = true;
    } else {
      ok = false;
    }
    if (!ok) {
      // Once need() has advanced i, this names the value and not the option: --port abc reports
      // abc.
      std::fprintf(stderr, "kp-devbackend: bad argument %s\n%s", args[i].c_str(), kUsage);
      return 2;
    }
  }
  if (opts.dir.empty()) {
    std::fprintf(stderr, "kp-devbackend: --dir is required\n%s", kUsage);
    // Exit code 2 means a usage error; a backend that fails to start gives 1.
    return 2;
  }
  auto backend = kp::devbackend::DevBackend::start(opts);
  if (!backend) {
    std::fprintf(stderr, "kp-devbackend: %s\n", backend.error().message.c_str());
    return 1;
  }
  // The addresses on stdout, one line each, for scripts.
  std::printf("api %s\noperator %s\n", (*backend)->apiURL().c_str(), (*backend)->operatorURL().c_str());
  // Output to a pipe is buffered, and the process is about to block, so without the flush a script
  // would not see the addresses until exit.
  std::fflush(stdout);

  boost::asio::io_context ioc;
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The pending wait keeps run() from returning at once. The handler only ends the loop, and the
  // backend is then stopped on the main thread in the normal flow.
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
  (*backend)->stop();
  return 0;
}
