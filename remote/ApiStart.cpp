// Start-up: the API of this instance, from its keys in the settings store.
#include "remote/ApiServer.h"

#include "config/funcoes.h"
#include "platform/Log.h"
#include "remote/ApiInternal.h"
#include "remote/ApiTls.h"
#include "remote/ApiToken.h"

namespace kv::remote {

// Each step that fails logs its reason and returns null, so the program goes on without the API. A
// disabled API also gives null, but without a log line; the caller cannot tell the two apart.
std::unique_ptr<ApiServer> StartApiIfEnabled(kv::engine::OperatorCommands commands) {
  try {
    if (!LenientBool(registrar(QStringLiteral("ler"), QLatin1String(kApiEnabledKey), QStringLiteral("0")), false))
      return nullptr;
    const QString addressText =
        registrar(QStringLiteral("ler"), QLatin1String(kApiAddressKey), QStringLiteral("127.0.0.1")).trimmed();
    QHostAddress address;
    // Takes a literal IPv4 or IPv6 address only; a host name such as "localhost" is not looked up
    // and ends the start here. The log gets at most 100 characters of the setting.
    if (!address.setAddress(addressText)) {
      kv::log::error(kApiLog, QStringLiteral("remote API not started: \"%1\" is not an IP address").arg(addressText.left(100)));
      return nullptr;
    }
    // Each instance gets its own default, so instance 2 listens two ports above the base and
    // several can run on one machine.
    const int defaultPort = kApiBasePort + InstanceID;
    // Read as the setup dialog reads it: text that is not a number is the default port.
    const int port = LenientInt(
        registrar(QStringLiteral("ler"), QLatin1String(kApiPortKey), QString::number(defaultPort)), defaultPort);
    // Ports below 1024 usually need privileges on Unix. The upper limit also keeps the later cast
    // to quint16 from wrapping: 65536 would become 0, which asks for an arbitrary port.
    if (port < 1024 || port > 65535) {
      kv::log::error(kApiLog, QStringLiteral("remote API not started: port %1 is outside 1024 to 65535").arg(port));
      return nullptr;
    }
    const QString tokenPath = ApiTokenPath(InstanceID);
    QString error;
    std::optional<QByteArray> token = ObtainApiToken(tokenPath, &error);
    if (!token) {
      kv::log::error(kApiLog, QStringLiteral("remote API not started: %1").arg(error));
      return nullptr;
    }
    auto api = std::make_unique<ApiServer>(std::move(commands), std::move(*token));
    const bool plainHttp = LenientBool(
        registrar(QStringLiteral("ler"), QLatin1String(kApiPlainHttpKey), QStringLiteral("0")), false);
    QString fingerprint;
    // From here on, an empty fingerprint stands for plain HTTP; the warning and the logged scheme
    // below both depend on it.
    if (ApiNeedsTls(address, plainHttp)) {
      const auto identity = LoadTlsIdentity(
          InstanceID, registrar(QStringLiteral("ler"), QLatin1String(kApiCertificateKey), QString()),
          registrar(QStringLiteral("ler"), QLatin1String(kApiPrivateKeyKey), QString()), &error);
      // There is no fall back to plain HTTP: without a usable certificate the API stays off.
      if (!identity) {
        kv::log::error(kApiLog, QStringLiteral("remote API not started: HTTPS: %1").arg(error));
        return nullptr;
      }
      // TLS is set before listen(), so that no connection can be accepted ahead of it.
      api->useTls(identity->certificate, identity->key);
      fingerprint = CertificateFingerprint(identity->certificate);
    }
    if (!api->listen(address, static_cast<quint16>(port), &error)) {
      kv::log::error(kApiLog, QStringLiteral("remote API not started: %1:%2: %3").arg(address.toString()).arg(port).arg(error));
      return nullptr;
    }
    if (!address.isLoopback())
      kv::log::warning(kApiLog, QStringLiteral("remote API reachable from the network on %1%2").arg(address.toString(),
                             fingerprint.isEmpty() ? QStringLiteral(", in plain HTTP: the token travels in clear") : QString()));
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" is
    // written "[::1]". The log names the token's file, not the token.
    kv::log::info(kApiLog, QStringLiteral("remote API on %1://%2:%3/ (token in %4)")
                            .arg(fingerprint.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
                            .arg(address.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                     : address.toString())
                            .arg(api->port())
                            .arg(tokenPath));
    if (!fingerprint.isEmpty()) kv::log::info(kApiLog, QStringLiteral("remote API certificate SHA-256 fingerprint %1").arg(fingerprint));
    return api;
  } catch (const std::exception& e) {
    kv::log::error(kApiLog, QStringLiteral("remote API not started: %1").arg(QString::fromLocal8Bit(e.what())));
    return nullptr;
  }
}

}  // namespace kv::remote
