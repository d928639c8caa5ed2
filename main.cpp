// quarlin-agent: lets pages of the web application use the measuring device
// through a secure WebSocket on localhost:8988, and manages its own certificate.
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "bridge.h"
#include "certutil/cert.h"
#include "errreport.h"
#include "options.h"
#include "paths.h"
#include "settings.h"
#include "tray.h"
#include "util/log.h"
#include "ws/ws.h"

namespace {

#ifndef _WIN32
// SIGINT and SIGTERM end the session the way a logoff does on Windows: the exit
// sequence runs on the main thread and the agent ends with status 0. They are
// blocked here, before any other thread exists, so that every thread inherits the
// mask and only the waiter below takes them.
sigset_t blockEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a page that went away is an error value, not a signal
  return set;
}

void endSessionOnSignal(const sigset_t& endSignals, tray::Backend& backend) {
  std::thread([endSignals, &backend] {
    int sig = 0;
    sigwait(&endSignals, &sig);
    backend.EndSession();
  }).detach();
}
#endif

[[noreturn]] void runMode(const options::Options& opts, const certutil::Cert& cert, std::vector<std::string> origin) {
  if (opts.dev) origin = {".*"};
  if (!certutil::pathExists(cert.CertPath)) qlog::Fatal("Sould run \"install\" first");

#ifndef _WIN32
  const sigset_t endSignals = blockEndSignals();  // before any other thread exists
#endif

  auto hub = ws::WS::New({std::string(settings::kEventPrefix), std::move(origin)});
  auto deviceExit = bridge::Wire(*hub);
  std::thread([&cert, hub] { ws::Listen(cert, hub); }).detach();

  auto backend = tray::MakeBackend();
#ifndef _WIN32
  endSessionOnSignal(endSignals, *backend);
#endif

  backend->Run([&backend] { tray::onReady(*backend); },
               [&hub, &deviceExit] {
                 hub->Broadcast("shutdown");
                 deviceExit();
               });
  // Connections may still be blocked (a device read without a time-out): end the
  // process here instead of tearing down state that their threads still use.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = options::Parse(argc > 0 ? argv[0] : "quarlin-agent", args);
  if (!parsed.ok) {
    qlog::WriteRaw(parsed.output);
    return 2;
  }
  const options::Options& opts = parsed.options;

  if (auto err = errreport::Init(settings::kSentryDSN); !err.empty()) {
    qlog::Fatal("Sentry initialization failed: ", err);
  }

  const certutil::Cert cert{
      .CommonName = {std::string(settings::kCertHost)},
      .OrgName = std::string(settings::kOrgName),
      .CertPath = getPath("cert.pem"),
      .KeyPath = getPath("key.pem"),
  };
  std::vector<std::string> origin{std::string(settings::kOriginPattern)};

  if (opts.verify || opts.uninstall || opts.install) {
    certutil::RunCommands({.install = opts.install, .verify = opts.verify, .uninstall = opts.uninstall, .force = opts.force},
                          cert);
    return 0;
  }
  runMode(opts, cert, std::move(origin));
}
