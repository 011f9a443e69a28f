// Fuzzes the remote API's request-head parser: whatever a peer sends, it is either refused
// with a status of its own or read into a request that keeps the server's limits.

#include "remote/HttpServer.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray head(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  kv::remote::HttpRequest request;
  qsizetype body = 0;
  const auto refusal = kv::remote::parseRequestHead(head, request, body);
  if (refusal) {
    kv::fuzz::Check(refusal->first >= 400 && refusal->first < 600);
    kv::fuzz::Check(!refusal->second.isEmpty());
    return 0;
  }
  kv::fuzz::Check(body >= 0 && body <= kv::remote::HttpServer::kMaxBodyBytes);
  kv::fuzz::Check(!request.method.isEmpty() && request.path.startsWith('/'));
  kv::fuzz::Check(!request.path.contains('?'));
  for (const auto& [name, value] : request.headers) {
    kv::fuzz::Check(name == name.toLower());
    kv::fuzz::Check(!value.contains('\n') && !value.contains('\r'));
  }
  (void)request.header("authorization");
  return 0;
}
