// A listener for interoperability tests with other clients: prints
// "port <n>" once it listens on an ephemeral port of 127.0.0.1, then serves
// until it is killed. Usage: ws_echo_server CERT_DIR
//
// Every connection is greeted with "version" and answers:
//   echo [payload]  -> echo [payload]
//   everyall [payload] -> "all" with the payload to every connection
//   a message without the prefix -> "message" with its text
#include <cstdio>
#include <string>

#include "util/log.h"
#include "ws/listener.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stdout, "usage: %s CERT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const certutil::Cert cert{.CommonName = {"agent.kelvadro.com"},
                            .OrgName = "Kelvadro",
                            .CertPath = dir + "/cert.pem",
                            .KeyPath = dir + "/key.pem"};
  auto hub = ws::WS::New({"kelvadro", {".*"}});
  hub->OnConnect([weak = std::weak_ptr<ws::WS>(hub)](const std::shared_ptr<ws::Client>& c) {
    c->Emit("version", "1.1");
    c->On("echo", [c](const ws::Message* m) {
      if (m) {
        c->Emit("echo", m->Data);
      } else {
        c->Emit("echo");
      }
    });
    c->On("everyall", [weak](const ws::Message* m) {
      if (auto h = weak.lock()) h->Broadcast("all", m ? m->Data : boost::json::value());
    });
    c->On("message", [c](const ws::Message* m) { c->Emit("message", m->Data); });
  });
  ws::ListenerConfig config;
  config.port = 0;
  std::string error;
  auto listener = ws::Listener::Open(cert, hub, config, error);
  if (!listener) qlog::Fatal(error);
  std::fprintf(stdout, "port %u\n", listener->port());
  std::fflush(stdout);
  listener->Run();
  return 0;
}
