#pragma once
// The update check: fetches the product's signed manifest over HTTPS and validates it
// (update/Manifest.h). It downloads and installs nothing; the result is information for the
// notice on the main window (update/UpdateNotice.h).

#include "update/Manifest.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

// The manifest address: the update base address, the product code in lower case, then
// "/manifest.json". The product value "atualizacao_manifesto_url" replaces it when, trimmed,
// it is not empty and begins with the update base address (letter case counting); an
// override pointing anywhere else is ignored.
QString UrlManifesto();

// Fetches the manifest (GET with "?t=<seconds since 1970>" appended against caches, 4000 ms
// to connect, 6000 ms for the response) and returns ConfereManifesto of its body. Every
// failure (network, TLS, HTTP status other than 200, bad manifest) gives false, silently and
// without retrying. Blocking: call it from a worker thread, never from the UI thread.
bool ConsultaAtualizacao(const QString& VersaoInstalada, TInfoAtualizacao& Info);

namespace kv::update {

inline constexpr int kTimeoutConexaoMs = 4000;
inline constexpr int kTimeoutRespostaMs = 6000;
// A manifest is a few kilobytes; a body past this is not one and is not held in memory.
inline constexpr qint64 kTamanhoMaximoManifesto = 1024 * 1024;

// Extra certificate authorities trusted by the fetch on top of the system's, for tests that
// serve manifests from 127.0.0.1 with a certificate they made. Peer verification always
// stays on; an empty list restores the system's trust alone.
void DefineAutoridadesExtras(const QList<QSslCertificate>& autoridades);

}  // namespace kv::update
