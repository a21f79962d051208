// apiserver-sim: a small Kubernetes API server for tests and the demo. See
// README.md in this folder.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/log/options.h"
#include "tools/apiserver-sim/server.h"

namespace {

const char kUsage[] =
    "Usage: apiserver-sim --dir=DIR [options]\n"
    "  --dir=DIR                 state folder: credentials, kubeconfig, ready (created if "
    "missing)\n"
    "  --port=N                  port to listen on; 0 picks a free one (default 0)\n"
    "  --host=ADDR               address to listen on (default 127.0.0.1)\n"
    "  --threads=N               request threads; each open connection holds one (default 128)\n"
    "  --bookmark-interval-ms=N  time between watch bookmarks (default 10000)\n"
    "  --history=N               watch events kept before compaction (default 200000)\n"
    "  --managed-fields=BOOL     fill metadata.managedFields (default true)\n"
    "  --watch-list=MODE         streamed listings (sendInitialEvents): on, as kube-apiserver\n"
    "                            v1.37; off, refused as with --feature-gates=WatchList=false;\n"
    "                            ignored, a plain watch as a server that knows not the\n"
    "                            parameters (default on)\n"
    "  --v=N                     log verbosity; 4 logs every request (default 0)\n";

// Ends the program with status 2 and the usage text on stderr, whereas --help prints it on stdout
// with status 0. Being [[noreturn]], it lets ParseNumber finish without a return value.
[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "apiserver-sim: " << problem << "\n" << kUsage;
  std::exit(2);
}

// std::stol throws on text that is no number or does not fit a long, and the empty catch then
// falls through to Usage. Comparing `used` with the length refuses trailing text: "80x" parses as
// 80 with 2 of 3 characters used, so it is an error. A value below `min` ends the same way.
long ParseNumber(const std::string& flag, const std::string& value, long min) {
  try {
    size_t used = 0;
    long v = std::stol(value, &used);
    if (used == value.size() && v >= min) return v;
  } catch (...) {
  }
  Usage("invalid value \"" + value + "\" for --" + flag);
}

}  // namespace

int main(int argc, char** argv) {
  corvane::sim::ServerOptions options;
  corvane::log::Options log_options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // A flag without "=" is refused here, so the two cuts below have a position to work with. They
    // cut at the first "=": "--dir=a=b" gives the flag "dir" and the value "a=b".
    if (arg.rfind("--", 0) != 0 || arg.find('=') == std::string::npos) {
      Usage("bad argument \"" + arg + "\"");
    }
    std::string flag = arg.substr(2, arg.find('=') - 2);
    std::string value = arg.substr(arg.find('=') + 1);
    if (flag == "dir") {
      options.dir = value;
    } else if (flag == "port") {
      options.port = static_cast<int>(ParseNumber(flag, value, 0));
    } else if (flag == "host") {
      options.host = value;
    } else if (flag == "threads") {
      options.threads = static_cast<int>(ParseNumber(flag, value, 4));
    } else if (flag == "bookmark-interval-ms") {
      options.bookmark_interval = std::chrono::milliseconds(ParseNumber(flag, value, 1));
    } else if (flag == "history") {
      options.store.history_limit = static_cast<size_t>(ParseNumber(flag, value, 1));
    } else if (flag == "managed-fields") {
      if (value != "true" && value != "false") Usage("--managed-fields takes true or false");
      options.store.managed_fields = value == "true";
    } else if (flag == "watch-list") {
      if (value == "on") {
        options.watch_list = corvane::sim::ServerOptions::WatchList::kOn;
      } else if (value == "off") {
        options.watch_list = corvane::sim::ServerOptions::WatchList::kOff;
      } else if (value == "ignored") {
        options.watch_list = corvane::sim::ServerOptions::WatchList::kIgnored;
      } else {
        Usage("--watch-list takes on, off or ignored");
      }
    } else if (flag == "v") {
      if (auto err = corvane::log::ParseVerbosity(value, &log_options.verbosity); err) {
        Usage("invalid value \"" + value + "\" for --v: " + err.message());
      }
    } else {
      Usage("unknown flag --" + flag);
    }
  }
  if (options.dir.empty()) Usage("--dir is required");
  corvane::log::Configure(log_options, argv[0]);
  ::mkdir(options.dir.c_str(), 0700);

  // Writes to clients that went away must fail, not end the process; the
  // stop signals are taken by one thread.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads inherit the signal mask of their creator, so this must come before the server and the
  // stopper thread start. In a thread that had not blocked them, SIGTERM or SIGINT would end the
  // process without Stop or the log flush.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  corvane::sim::Server server(options);
  if (auto err = server.Start(); err) {
    CLOG_ERRORS(err, "Cannot start the API server simulator");
    return 1;
  }
  // Start has bound the port, so with --port=0 the URL shows the chosen one. std::endl flushes, so
  // a parent process reading a pipe sees the line at once.
  std::cout << server.url() << std::endl;
  // sigwait also takes a signal that arrived earlier and is still pending. The captured references
  // to main's locals stay valid because main ends through _Exit instead of returning.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    CLOG_INFOS("Stopping on signal", {"signal", sig});
    server.Stop();
  });
  stopper.detach();
  server.Serve();
  // _Exit skips destructors and exit handlers, so log lines still buffered would be lost without
  // this call.
  corvane::log::Flush();
  // Watch threads may still be unwinding; leave without waiting for them.
  std::_Exit(0);
}
