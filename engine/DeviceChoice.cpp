// Capture and playout device choice on the main window, which playout devices other instances
// hold, and the live input taken from a stored Network or SRT source.
//
// A playout device belongs to the instance whose "interface_decklink" names it. Only the
// stored values decide: the other process is never asked, so two instances choosing the same
// free device at the same moment can both store it. A device held by a running instance is
// never offered nor accepted; one held by an instance that is not running is taken over after
// a question, emptying the holder's value.

#include "config/Settings.h"
#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "engine/TFrmPrincipal.h"
#include "platform/GetLocalIP.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>

#include <optional>

namespace {

const char* kLog = "dispositivos";
// What this file does for the main window logs under the window's own component.
constexpr std::string_view kWindowLog = "principal";
const QString kOutputKey = QStringLiteral("interface_decklink");

// The stored values' table, with their reader and writer.
using namespace kv::config;

// Instance N's playout device; nothing when its key cannot be read, which counts as holding
// no device at all.
std::optional<QString> outputDeviceOf(int n) {
  try {
    return LerValorDeOutraInstancia(n, kOutputKey);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("instance %1's playout device unreadable: %2")
                               .arg(n)
                               .arg(QString::fromStdString(e.what())));
    return std::nullopt;
  }
}

bool sameDevice(const std::optional<QString>& stored, const QString& name) {
  return stored && stored->compare(name, Qt::CaseInsensitive) == 0;
}

kv::engine::StoredInput readStoredInput() {
  kv::engine::StoredInput e;
  e.inputSource = readValue(kInputSource);
  e.inputUrl = readValue(kInputUrl);
  e.inputSrt = readValue(kInputSrt);
  e.inputSrtPort = readValue(kInputSrtPort);
  e.srtMode = readValue(kSrtMode);
  return e;
}

bool isNetworkSource(int kind) { return kind == kv::engine::kSourceNetwork || kind == kv::engine::kSourceSrt; }

std::optional<kv::engine::NetworkSource> networkSource(const kv::engine::StoredInput& input) {
  // Only an SRT rendezvous without its tested address needs the local address.
  const bool srt = kv::engine::SourceKind(input) == kv::engine::kSourceSrt;
  return kv::engine::StoredNetworkSource(input, srt ? GetLocalIP() : QString());
}

}  // namespace

bool DispositivoEmUsoPorInstanciaAtiva(const QString& NomeDispositivo) {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (n == InstanceID || !InstanciaEstaRodando(n)) continue;
    if (sameDevice(outputDeviceOf(n), NomeDispositivo)) return true;
  }
  return false;
}

int InstanciaDonaOciosaDoDispositivo(const QString& NomeDispositivo) {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (n == InstanceID || InstanciaEstaRodando(n)) continue;
    const auto stored = outputDeviceOf(n);
    if (stored && !stored->isEmpty() && sameDevice(stored, NomeDispositivo)) return n;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The two lists, filled once by the creation step

void TFrmPrincipal::fillDeviceLists() {
  int total = 0;
  kv::log::ifFailed(kWindowLog, "DeviceGetCount renderer", m_objRenderer->DeviceGetCount("renderer", total), kv::log::Level::Debug);
  if (total <= 0) {
    checkBoxOutput->setEnabled(false);
    ComboBoxRenderer->setEnabled(false);
  } else {
    checkBoxOutput->setEnabled(true);
    ComboBoxRenderer->setEnabled(true);
    const QString excluded = readValue(kExcludedDevice);
    for (int i = 0; i < total; ++i) {
      std::string name, description;
      if (m_objRenderer->DeviceGetByIndex("renderer", i, name, description).failed()) continue;
      const QString q = QString::fromStdString(name);
      if (q == QLatin1String("WebRTC") || q == excluded || DispositivoEmUsoPorInstanciaAtiva(q)) continue;
      ComboBoxRenderer->addItem(q);
    }
    if (ComboBoxRenderer->count() > 0) ComboBoxRenderer->setCurrentIndex(0);
  }

  total = 0;
  kv::log::ifFailed(kWindowLog, "DeviceGetCount video", m_objLive->DeviceGetCount("video", total), kv::log::Level::Debug);
  ComboBoxCaptura->clear();
  if (total <= 0) {
    ComboBoxCaptura->setEnabled(false);
    return;
  }
  ComboBoxCaptura->setEnabled(true);
  const QString saved = readValue(kInputDevice);
  for (int i = 0; i < total; ++i) {
    std::string name, description;
    if (m_objLive->DeviceGetByIndex("video", i, name, description).failed()) continue;
    const QString q = QString::fromStdString(name);
    if (!DispositivoEmUsoPorInstanciaAtiva(q)) ComboBoxCaptura->addItem(q);
  }
  if (ComboBoxCaptura->count() == 0) return;
  const int i = ComboBoxCaptura->findText(saved);
  ComboBoxCaptura->setCurrentIndex(i >= 0 ? i : 0);
  const MResult r = m_objLive->DeviceSet("video", ComboBoxCaptura->currentText().toStdString(), "");
  if (r.failed())
    kv::log::warning(kLog, QStringLiteral("capture device not set: %1").arg(QString::fromStdString(r.message)));
}

// ---------------------------------------------------------------------------------------------
// The operator's choices

void TFrmPrincipal::ComboBoxCapturaClick() {
  if (ComboBoxCaptura->currentIndex() < 0) return;
  const QString name = ComboBoxCaptura->currentText();
  auto notify = [this](const QString& text) {
    kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(), text);
  };
  const QString failurePrefix = QStringLiteral("Nao foi possivel usar este dispositivo de entrada: \r\n");
  if (DispositivoEmUsoPorInstanciaAtiva(name)) {
    notify(QStringLiteral("Este dispositivo esta em uso como SAIDA por outra instancia do Kestrava que esta "
                         "rodando agora. Escolha outro."));
    return;
  }
  if (!m_objLive) {
    notify(failurePrefix + QStringLiteral("the live object does not exist"));
    return;
  }
  const MResult r = m_objLive->DeviceSet("video", name.toStdString(), "");
  if (r.failed()) {
    notify(failurePrefix + QString::fromStdString(r.message));
    return;
  }
  ComboBoxCaptura->setPlaceholderText(QString());
  kv::log::info(kLog, QStringLiteral("capture device chosen: %1").arg(name));
  try {
    writeValue(kInputDevice, name);
    // Over a stored Network or SRT input the operator's device must win at the next load too:
    // the input becomes a Device input again, with the device file that such an input has.
    if (!isNetworkSource(kv::engine::SourceKind(readStoredInput()))) return;
    const MResult s = m_objLive->PersistSaveToFile("", KestravaFile.toStdString(), "unicode=true");
    if (s.failed()) {
      kv::log::error(kLog, QStringLiteral("device file not saved: %1").arg(QString::fromStdString(s.message)));
      notify(failurePrefix + QString::fromStdString(s.message));
      return;
    }
    writeValue(kDeviceFile, KestravaFile);
    writeValue(kInputSource, QString::number(kv::engine::kSourceDevice));
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("capture choice not stored: %1").arg(QString::fromStdString(e.what())));
    notify(failurePrefix + QString::fromStdString(e.what()));
  }
}

void TFrmPrincipal::ComboBoxRendererClick() {
  if (ComboBoxRenderer->currentIndex() < 0) return;
  const QString name = ComboBoxRenderer->currentText();
  if (DispositivoEmUsoPorInstanciaAtiva(name)) {
    kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(),
                       QStringLiteral("Este dispositivo esta em uso por outra instancia do Kestrava que esta rodando "
                                      "agora. Escolha outro."));
    return;
  }
  try {
    if (const int holder = InstanciaDonaOciosaDoDispositivo(name)) {
      const auto answer = kv::ui::messageBox(this, kv::ui::BoxKind::Question, QString(),
                                               kv::engine::ReassignQuestion(name, holder),
                                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer != QMessageBox::Yes) return;
      EscreverValorEmOutraInstancia(holder, kOutputKey, QString());
      kv::log::info(kLog, QStringLiteral("playout device %1 taken over from idle instance %2").arg(name).arg(holder));
    }
    // Recorded only: a running output moves to it through the output switch.
    writeValue(kOutputDevice, name);
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("playout choice not stored: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QString::fromStdString(e.what()));
  }
}

void TFrmPrincipal::checkBoxOutputClick() {
  MResult r = MResult::Ok();
  if (!m_objRenderer || !m_pFile) {
    r = MResult::Fail("no playout object");
  } else {
    kv::log::ifFailed(kWindowLog, "PropsSet rate-control", m_objRenderer->PropsSet("rate-control", "true"));
    r = m_objRenderer->DeviceSet("renderer", ComboBoxRenderer->currentText().toStdString(), "");
    if (r.ok()) r = m_objRenderer->PropsSet("output.10bit", "true");
    if (r.ok()) r = checkBoxOutput->isChecked() ? m_objRenderer->ObjectStart(m_pFile) : m_objRenderer->ObjectClose();
  }
  if (r.failed()) {
    MessageBox(QStringLiteral("Placa Decklik não pode ser inicializada: \r\n") + QString::fromStdString(r.message));
    // Enabled again only when the lists are filled anew.
    checkBoxOutput->setEnabled(false);
  }
  try {
    writeValue(kOutputOn, CheckBoxText(checkBoxOutput->isChecked()));
    if (ComboBoxRenderer->currentIndex() >= 0) writeValue(kOutputDevice, ComboBoxRenderer->currentText());
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("output choice not stored: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QString::fromStdString(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// A stored Network or SRT input

bool TFrmPrincipal::openNetworkSource() {
  if (!m_objLive) return false;
  const kv::engine::StoredInput input = readStoredInput();
  const int kind = kv::engine::SourceKind(input);
  const auto source = networkSource(input);
  if (!source) {
    // The input is a device again (the input form saved one): the list shows the device the
    // live object now captures from instead of the network source it no longer uses.
    if (!ComboBoxCaptura->placeholderText().isEmpty()) {
      std::string current, params;
      int index = -1;
      kv::log::ifFailed(kWindowLog, "DeviceGet video", m_objLive->DeviceGet("video", current, params, index), kv::log::Level::Debug);
      ComboBoxCaptura->setPlaceholderText(QString());
      ComboBoxCaptura->setCurrentIndex(ComboBoxCaptura->findText(QString::fromStdString(current)));
    }
    return false;
  }
  // The address may carry an SRT passphrase or a password: only its redacted form is logged.
  const std::string url = source->url.toStdString();
  std::string current, params;
  int index = -1;
  kv::log::ifFailed(kWindowLog, "DeviceGet video", m_objLive->DeviceGet("video", current, params, index), kv::log::Level::Debug);
  // A load that changes nothing must not break a running connection.
  if (current != url || !params.empty()) {
    kv::log::ifFailed(kWindowLog, "PropsSet file::open_url.max_wait", m_objLive->PropsSet("file::open_url.max_wait", source->openWait.toStdString()));
    kv::log::ifFailed(kWindowLog, "PropsSet object::watch_dog.lock_maxtime", m_objLive->PropsSet("object::watch_dog.lock_maxtime", source->silenceWait.toStdString()));
    const MResult r = m_objLive->DeviceSet("video", url, "");
    if (r.failed()) {
      kv::log::error(kLog, "stored network input not opened: " + kv::log::RedactUrl(url));
      kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(),
                         QStringLiteral("Nao foi possivel usar este dispositivo de entrada: \r\n") +
                             QString::fromStdString(kv::log::RedactUrl(r.message)));
      return false;
    }
    kv::log::info(kLog, "live input from the stored network source " + kv::log::RedactUrl(url));
  }
  // No capture device feeds the engine now; the list says so instead of naming the last one.
  ComboBoxCaptura->setCurrentIndex(-1);
  ComboBoxCaptura->setPlaceholderText(kind == kv::engine::kSourceSrt ? QStringLiteral("SRT") : QStringLiteral("Network"));
  return true;
}

bool TFrmPrincipal::inputConfigured() const {
  if (QFileInfo::exists(KestravaFile)) return true;
  // A stored network source counts once the live object has taken it: an address it refused
  // must not let START record whatever the live object happened to show before.
  const auto source = networkSource(readStoredInput());
  if (!source || !m_objLive) return false;
  std::string current, params;
  int index = -1;
  kv::log::ifFailed(kWindowLog, "DeviceGet video", m_objLive->DeviceGet("video", current, params, index), kv::log::Level::Debug);
  return current == source->url.toStdString();
}
