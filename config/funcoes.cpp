#include "config/funcoes.h"

#include "config/RegistryStore.h"
#include "platform/Log.h"

#include <atomic>

int InstanceID = 1;
QString RAIZINI_INSTANCIA = kProductKey;

namespace {

using kv::reg::StoreUnavailable;
using kv::reg::Connection;

constexpr std::string_view kComponent = "config";

// A broken store would otherwise be reported by every poll of every timer: say it once when it
// breaks, and again only after it has worked in between.
std::atomic<bool> g_unavailableReported{false};

void reportUnavailable(const QString& contexto, const std::exception& e) {
  if (!g_unavailableReported.exchange(true))
    kv::log::warning(kComponent, contexto + QStringLiteral(": ") + QString::fromStdString(e.what()));
}

void storeWorked() { g_unavailableReported.store(false, std::memory_order_relaxed); }

// What a read finds without creating anything; nullopt when the key or value is missing or
// the store cannot be read. A value of another type throws RegistryError.
std::optional<QString> readWithoutCreating(const QString& caminho, const QString& nome) {
  try {
    Connection c(Connection::Mode::Read);
    auto k = c.openKey(caminho);
    if (!k) return std::nullopt;
    auto t = c.readText(*k, nome);
    storeWorked();
    return t;
  } catch (const StoreUnavailable& e) {
    reportUnavailable(QStringLiteral("reading \"%1\" in \\%2").arg(nome, kv::reg::NormalizePath(caminho)), e);
    return std::nullopt;
  }
}

// Reads with the registry's "open for full access, create if missing" semantics.
QString readCreatingKey(const QString& caminho, const QString& nome, const QString& padrao) {
  try {
    Connection c(Connection::Mode::Write);
    auto k = c.openKey(caminho);
    if (!k) k = c.createKey(caminho);
    auto t = c.readText(*k, nome);
    storeWorked();
    return t ? *t : padrao;
  } catch (const StoreUnavailable& e) {
    reportUnavailable(QStringLiteral("opening \\%1 for reading \"%2\"").arg(kv::reg::NormalizePath(caminho), nome), e);
  }
  // Perhaps the store can still be read though not written.
  auto t = readWithoutCreating(caminho, nome);
  return t ? *t : padrao;
}

void writeText(const QString& caminho, const QString& nome, const QString& texto) {
  try {
    Connection c(Connection::Mode::Write);
    c.transaction([&] {
      auto k = c.createKey(caminho);
      c.writeText(k.id, nome, texto);
    });
    storeWorked();
  } catch (const StoreUnavailable& e) {
    // Never the text itself: it may be a password in its protected form.
    QString msg = QStringLiteral("cannot write \"%1\" in \\%2: %3")
                      .arg(nome, kv::reg::NormalizePath(caminho), QString::fromStdString(e.what()));
    kv::log::error(kComponent, msg);
    throw StoreUnavailable(msg.toStdString());
  }
}

void deleteValue(const QString& caminho, const QString& nome) {
  try {
    Connection c(Connection::Mode::Write);
    c.transaction([&] {
      auto k = c.createKey(caminho);
      c.deleteValue(k.id, nome);
    });
    storeWorked();
  } catch (const StoreUnavailable& e) {
    QString msg = QStringLiteral("cannot delete \"%1\" in \\%2: %3")
                      .arg(nome, kv::reg::NormalizePath(caminho), QString::fromStdString(e.what()));
    kv::log::error(kComponent, msg);
    throw StoreUnavailable(msg.toStdString());
  }
}

// Optional sign and ASCII digits, after trimming; the digits without the sign in `digitos`.
bool isInteger(const QString& t, QString* digitos) {
  qsizetype i = 0;
  if (!t.isEmpty() && (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-'))) i = 1;
  if (i >= t.size()) return false;
  for (qsizetype j = i; j < t.size(); ++j) {
    if (t[j] < QLatin1Char('0') || t[j] > QLatin1Char('9')) return false;
  }
  if (digitos) *digitos = t.mid(i);
  return true;
}

}  // namespace

QString registrar(const QString& op, const QString& chave, const QString& valor) {
  const QString caminho = RAIZINI_INSTANCIA;
  if (op == QLatin1String("ler")) return readCreatingKey(caminho, chave, valor);
  writeText(caminho, chave, valor);
  return QStringLiteral("OK");
}

QString registrar_maquina(const QString& op, const QString& chave, const QString& valor) {
  if (op == QLatin1String("ler")) return readCreatingKey(kProductKey, chave, valor);
  if (op == QLatin1String("excluir")) {
    deleteValue(kProductKey, chave);
    return QStringLiteral("OK");
  }
  writeText(kProductKey, chave, valor);
  return QStringLiteral("OK");
}

QString RaizInstancia(int N) {
  if (N <= 1) return kProductKey;
  return kProductKey + QStringLiteral("\\Instancia") + QString::number(N);
}

bool InstanciaConfigurada(int N) {
  const QString caminho = RaizInstancia(N);
  try {
    Connection c(Connection::Mode::Read);
    auto k = c.openKey(caminho);
    if (!k) return false;
    if (c.readValue(k->id, QStringLiteral("instancia_configurada"))) return true;
    if (!c.readValue(k->id, QStringLiteral("storage"))) return false;
  } catch (const StoreUnavailable& e) {
    reportUnavailable(QStringLiteral("checking whether instance %1 is configured").arg(N), e);
    return false;
  }
  // A key saved by an earlier version holds "storage" only: mark it the way the setup dialog
  // does now. The answer is true whether or not the mark can be written.
  try {
    writeText(caminho, QStringLiteral("instancia_configurada"), QStringLiteral("1"));
  } catch (const RegistryError&) {
  }
  return true;
}

QString LerValorDeOutraInstancia(int N, const QString& chave) {
  auto t = readWithoutCreating(RaizInstancia(N), chave);
  return t ? *t : QString();
}

void EscreverValorEmOutraInstancia(int N, const QString& chave, const QString& valor) {
  writeText(RaizInstancia(N), chave, valor);
}

bool StrictBool(const QString& text) {
  const QString t = text.trimmed();
  QString digitos;
  if (isInteger(t, &digitos)) {
    for (QChar ch : digitos) {
      if (ch != QLatin1Char('0')) return true;
    }
    return false;
  }
  if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
  throw ConversionError(QStringLiteral("'%1' is not a valid boolean value").arg(text).toStdString());
}

bool LenientBool(const QString& text, bool fallback) {
  try {
    return StrictBool(text);
  } catch (const ConversionError&) {
    return fallback;
  }
}

int StrictInt(const QString& text) {
  const QString t = text.trimmed();
  bool ok = false;
  int v = 0;
  if (isInteger(t, nullptr)) v = t.toInt(&ok, 10);
  if (!ok) throw ConversionError(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
  return v;
}

int LenientInt(const QString& text, int fallback) {
  try {
    return StrictInt(text);
  } catch (const ConversionError&) {
    return fallback;
  }
}
