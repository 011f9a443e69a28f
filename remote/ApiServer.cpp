#include "remote/ApiServer.h"

#include "config/funcoes.h"
#include "engine/RegrasMotor.h"
#include "engine/TFrmPrincipal.h"
#include "platform/TimeTexts.h"
#include "ui/Dialogs.h"
#include "platform/Log.h"
#include "remote/ApiToken.h"
#include "remote/ApiTls.h"
#include "remote/HttpServer.h"
#include "skip/SkipList.h"
#include "skip/TFrmSkip.h"
#include "sysmon/SystemMonitor.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTime>
#include <QTimer>

#include <unistd.h>

#include <cmath>
#include <mutex>
#include <optional>

// The page's files live in this library's resources; a static library's resource object is
// linked only when something names it, and the macro may not be used inside a namespace.
static void registerOperatorPage() { Q_INIT_RESOURCE(operator_page); }

namespace kv::remote {
namespace {

constexpr std::string_view kLog = "api";
// A slow event reader may have this much waiting to be sent before it is dropped.
constexpr qint64 kMaxPendenteEvento = 1 << 20;
// A comment line every so often lets a client (and we) notice a dead connection.
constexpr qint64 kIntervaloPingMs = 15000;

// Enabled by its own state, whatever its parents: the buttons' own enabled state is the
// window's logic (PLAY off while playing), a disabled parent is the lock.
bool ligadoProprio(const QWidget* w) { return w && !w->testAttribute(Qt::WA_ForceDisabled); }

QString textoEstadoPlayer(eMState estado) { return GetStateString(static_cast<uint32_t>(estado)); }

QString nomeAcaoSkip(int flag) {
  switch (flag) {
    case 1: return QStringLiteral("ByPass");
    case 2: return QStringLiteral("Fade");
    default: return QStringLiteral("None");
  }
}

std::optional<double> propNumero(IMProps* props, const char* nome) {
  if (!props) return std::nullopt;
  std::string valor;
  if (props->PropsGet(nome, valor).failed() || valor.empty()) return std::nullopt;
  bool ok = false;
  const double v = QString::fromStdString(valor).toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Entry 0 when it is the skip being applied (the list step or an editor close made it so).
QJsonValue indiceAtivo() {
  if (SkipArray.empty() || skip_flag.load() == 0) return QJsonValue();
  const SkipEntry& e = SkipArray.front();
  if (kv::skip::EntryIn(e) == Skip_IN.load() && kv::skip::EntryOut(e) == Skip_OUT.load() &&
      kv::skip::EntryAction(e) == skip_flag.load())
    return 0;
  return QJsonValue();
}

QJsonObject listaSkips() {
  QJsonArray lista;
  for (size_t i = 0; i < SkipArray.size(); ++i) {
    QJsonObject e = kv::skip::EntryJson(SkipArray[i], static_cast<int>(i));
    e[QStringLiteral("overlaps_next")] = CheckIntegrigadeArray(static_cast<int>(i));
    lista.append(e);
  }
  QJsonObject ativo;
  ativo[QStringLiteral("index")] = indiceAtivo();
  ativo[QStringLiteral("action")] = nomeAcaoSkip(skip_flag.load());
  ativo[QStringLiteral("in")] = Skip_IN.load();
  ativo[QStringLiteral("out")] = Skip_OUT.load();
  ativo[QStringLiteral("in_timecode")] = DBLTime2Timecode(Skip_IN.load());
  ativo[QStringLiteral("out_timecode")] = DBLTime2Timecode(Skip_OUT.load());
  ativo[QStringLiteral("in_captured")] = kv::skip::CaptureTimeJson(Skip_IN.load());
  ativo[QStringLiteral("out_captured")] = kv::skip::CaptureTimeJson(Skip_OUT.load());
  ativo[QStringLiteral("black")] = InBlack.load();
  return QJsonObject{{QStringLiteral("skips"), lista},
                     {QStringLiteral("length"), static_cast<int>(SkipArray.size())},
                     {QStringLiteral("active"), ativo},
                     {QStringLiteral("editor_open"), FrmSkip != nullptr},
                     {QStringLiteral("applied_bypass"), static_cast<double>(kv::skip::AppliedCount(1))},
                     {QStringLiteral("applied_fade"), static_cast<double>(kv::skip::AppliedCount(2))}};
}

HttpResponse json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
  return r;
}

// The paths of the commands (POST only).
const QStringList& caminhosComando() {
  static const QStringList c{
      QStringLiteral("/api/v1/recording/start"), QStringLiteral("/api/v1/recording/stop"),
      QStringLiteral("/api/v1/transport/play"),  QStringLiteral("/api/v1/transport/pause"),
      QStringLiteral("/api/v1/transport/stop"),  QStringLiteral("/api/v1/transport/rewind"),
      QStringLiteral("/api/v1/transport/forward"), QStringLiteral("/api/v1/transport/goto"),
      QStringLiteral("/api/v1/transport/step"),
      QStringLiteral("/api/v1/stream/start"),    QStringLiteral("/api/v1/stream/stop")};
  return c;
}

// A JSON object body, or why not. An empty body is an empty object.
std::optional<QString> lerCorpo(const QByteArray& corpo, QJsonObject& objeto) {
  if (corpo.trimmed().isEmpty()) return std::nullopt;
  QJsonParseError erro{};
  const QJsonDocument doc = QJsonDocument::fromJson(corpo, &erro);
  if (erro.error != QJsonParseError::NoError)
    return QStringLiteral("malformed JSON body: %1 at offset %2").arg(erro.errorString()).arg(erro.offset);
  if (!doc.isObject()) return QStringLiteral("the body must be a JSON object");
  objeto = doc.object();
  return std::nullopt;
}

std::optional<QString> soCampos(const QJsonObject& o, const QStringList& permitidos) {
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!permitidos.contains(it.key())) return QStringLiteral("unexpected field \"%1\"").arg(it.key());
  return std::nullopt;
}

// The delay as the delay edit would take it: digits with one decimal separator, at most the
// edit's eight characters. A JSON number is written with a point.
std::optional<QString> textoDelay(const QJsonValue& v, QString* erro) {
  QString texto;
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < 0 || d > 99999) {
      *erro = QStringLiteral("\"delay\" must be between 0 and 99999 seconds");
      return std::nullopt;
    }
    texto = QString::number(d, 'f', 2);
  } else if (v.isString()) {
    texto = v.toString();
  } else {
    *erro = QStringLiteral("\"delay\" must be a text such as \"5,00\" or a number of seconds");
    return std::nullopt;
  }
  static const QRegularExpression forma(QStringLiteral("^[0-9]+([.,][0-9]*)?$"));
  if (texto.size() > 8 || !forma.match(texto).hasMatch()) {
    *erro = QStringLiteral("\"delay\" must be seconds with at most one decimal separator and 8 characters, such as \"5,00\"");
    return std::nullopt;
  }
  return texto;
}

double cpuProcessoSegundos() {
  static const std::unique_ptr<FonteSistema> sistema = FonteSistemaLinux();
  const std::optional<TemposProcesso> t = sistema->LeTemposProcesso();
  return t ? static_cast<double>(t->kernel + t->user) / 1e7 : 0.0;  // 100 ns units
}

std::optional<qint64> memoriaResidente() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QList<QByteArray> campos = f.readAll().split(' ');
  if (campos.size() < 2) return std::nullopt;
  bool ok = false;
  const qint64 paginas = campos[1].toLongLong(&ok);
  if (!ok) return std::nullopt;
  return paginas * ::sysconf(_SC_PAGESIZE);
}

// The operator page's files: the path served and the resource it comes from.
struct PageFile {
  const char* path;
  const char* resource;
  const char* contentType;
};
constexpr PageFile kPageFiles[] = {
    {"/", ":/operator/index.html", "text/html; charset=utf-8"},
    {"/kestrava.js", ":/operator/kestrava.js", "text/javascript; charset=utf-8"},
    {"/kestrava.css", ":/operator/kestrava.css", "text/css; charset=utf-8"},
    {"/kestrava.svg", ":/operator/kestrava.svg", "image/svg+xml"},
};

// The page may load only its own files and talk only to this server: no inline script, no
// other origin, no frame around it (clickjacking of the transport buttons).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One Prometheus metric: HELP, TYPE and its samples.
class Metricas {
 public:
  void familia(const char* nome, const char* tipo, const char* ajuda) {
    texto_ += QByteArray("# HELP ") + nome + ' ' + ajuda + "\n# TYPE " + nome + ' ' + tipo + '\n';
  }
  void amostra(const char* nome, double valor, const QByteArray& rotulos = {}) {
    texto_ += nome;
    if (!rotulos.isEmpty()) texto_ += '{' + rotulos + '}';
    texto_ += ' ' + (std::isfinite(valor) ? QByteArray::number(valor, 'g', 15) : QByteArray("NaN")) + '\n';
  }
  void simples(const char* nome, const char* tipo, const char* ajuda, double valor) {
    familia(nome, tipo, ajuda);
    amostra(nome, valor);
  }
  QByteArray texto() const { return texto_; }

 private:
  QByteArray texto_;
};

}  // namespace

ApiServer::ApiServer(TFrmPrincipal& janela, QByteArray token, QObject* parent)
    : QObject(parent),
      janela_(janela),
      token_(std::move(token)),
      http_(new HttpServer([this](const HttpRequest& r) { return handle(r); }, this)),
      eventos_(new QTimer(this)),
      amostrador_(std::make_unique<TAmostradorSistema>(FonteSistemaLinux())) {
  static std::once_flag pagina;
  std::call_once(pagina, registerOperatorPage);
  eventos_->setInterval(kEventIntervalMs);
  connect(eventos_, &QTimer::timeout, this, &ApiServer::sendEvents);
  // The automatic reconnection announces each rebuild in the status edit and nowhere else.
  if (janela_.EdStatus)
    connect(janela_.EdStatus, &QLineEdit::textChanged, this, [this](const QString& texto) {
      if (texto.compare(QLatin1String("ReInicializando"), Qt::CaseInsensitive) == 0) ++reconexoesStream_;
    });
}

ApiServer::~ApiServer() {
  for (QTcpSocket* s : std::as_const(clientes_)) s->abort();
}

bool ApiServer::listen(const QHostAddress& address, quint16 port, QString* erro) {
  return http_->listen(address, port, erro);
}

void ApiServer::useTls(const QSslCertificate& certificate, const QSslKey& key) { http_->useTls(certificate, key); }

quint16 ApiServer::port() const { return http_->port(); }

QJsonObject ApiServer::status() const {
  TFrmPrincipal& w = janela_;
  QJsonObject o;
  o[QStringLiteral("instance")] = InstanceID;
  o[QStringLiteral("recording")] = ligadoProprio(w.BtStopRec);
  // The recording state as the window shows it ("RECORD", "STOP", "DISCO CHEIO", ...).
  o[QStringLiteral("recording_display")] = w.PanelStatusRec ? w.PanelStatusRec->text() : QString();
  o[QStringLiteral("start_time")] = w.LblStartDelay ? w.LblStartDelay->text() : QString();

  QJsonObject player;
  eMState estado = eMS_Closed;
  double in = 0, out = 0, duracao = 0, posicao = 0;
  if (w.m_pFile) {
    w.m_pFile->ObjectStateGet(estado);
    w.m_pFile->FileInOutGet(in, out, duracao);
    w.m_pFile->FilePosGet(posicao);
  }
  const double comprimento = out > in ? out : duracao;
  // PLAY stays disabled from PLAY until STOP: only then is the buffer what the player holds.
  const bool reproduzindo = w.BtPlay && !ligadoProprio(w.BtPlay);
  player[QStringLiteral("state")] = textoEstadoPlayer(estado);
  player[QStringLiteral("state_code")] = static_cast<int>(estado);
  player[QStringLiteral("display")] = w.PanelStatusPlay ? w.PanelStatusPlay->text() : QString();
  player[QStringLiteral("playing_buffer")] = reproduzindo;
  player[QStringLiteral("position")] = reproduzindo ? posicao : 0.0;
  player[QStringLiteral("length")] = reproduzindo ? comprimento : 0.0;
  player[QStringLiteral("position_text")] = w.TempoAtual ? w.TempoAtual->text() : QString();
  player[QStringLiteral("length_text")] = w.LabelTempoIngest ? w.LabelTempoIngest->text() : QString();
  o[QStringLiteral("player")] = player;

  QJsonObject atraso;
  const QString textoDelay = w.KestravaSec ? w.KestravaSec->text() : QString();
  atraso[QStringLiteral("set")] = textoDelay;
  atraso[QStringLiteral("set_seconds")] = StrToFloat_Universal(textoDelay);
  // How far the output runs behind the input now: how long the picture leaving the player
  // waited since it reached the program (what is buffered beyond the position until the first
  // picture has left).
  const std::optional<double> espera =
      propNumero(std::dynamic_pointer_cast<IMProps>(w.m_pFile).get(), "stat::lag");
  atraso[QStringLiteral("measured_seconds")] =
      reproduzindo ? QJsonValue(espera ? *espera : comprimento - posicao) : QJsonValue();
  o[QStringLiteral("delay")] = atraso;

  QJsonObject contagem;
  const bool contando = w.lblStatus && !w.lblStatus->isHidden() && Wait_Play > 0;
  contagem[QStringLiteral("active")] = contando;
  contagem[QStringLiteral("seconds")] = contando ? Wait_Play : 0.0;
  contagem[QStringLiteral("text")] = contando ? w.lblStatus->text() : QString();
  contagem[QStringLiteral("auto_play_armed")] = w.BtPlay ? w.playAutomaticoArmado() : false;
  o[QStringLiteral("countdown")] = contagem;

  QJsonObject buffer;
  const std::optional<double> disponivel =
      propNumero(std::dynamic_pointer_cast<IMProps>(w.m_objLive).get(), "object::mdelay.available");
  buffer[QStringLiteral("available_seconds")] = disponivel ? QJsonValue(*disponivel) : QJsonValue();
  buffer[QStringLiteral("in_point")] = reproduzindo ? in : 0.0;
  // Why the buffer cannot be written now (null while it is, or while not recording).
  std::string erroGravacao;
  if (w.m_objLive) std::dynamic_pointer_cast<IMProps>(w.m_objLive)->PropsGet("object::mdelay.error", erroGravacao);
  buffer[QStringLiteral("error")] = erroGravacao.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(erroGravacao));
  buffer[QStringLiteral("write_failures")] =
      propNumero(std::dynamic_pointer_cast<IMProps>(w.m_objLive).get(), "object::mdelay.write_failures").value_or(0);
  o[QStringLiteral("buffer")] = buffer;

  // The input as the recording sees it: while lost, the buffer runs on black and silence.
  QJsonObject entrada;
  IMProps* live = std::dynamic_pointer_cast<IMProps>(w.m_objLive).get();
  const std::optional<double> perdas = propNumero(live, "stat::input_losses");
  const auto instante = [&](const char* nome) -> QJsonValue {
    const std::optional<double> us = propNumero(live, nome);
    if (!us || *us <= 0) return QJsonValue();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*us / 1000)).toString(Qt::ISODateWithMs);
  };
  std::string perdida;
  entrada[QStringLiteral("lost")] = live && live->PropsGet("stat::input_lost", perdida).ok() && perdida == "true";
  entrada[QStringLiteral("losses")] = perdas ? *perdas : 0.0;
  entrada[QStringLiteral("lost_at")] = instante("stat::input_lost_at");
  entrada[QStringLiteral("regained_at")] = instante("stat::input_regained_at");
  o[QStringLiteral("input")] = entrada;

  QJsonObject trava;
  trava[QStringLiteral("locked")] = w.PanelCTLOUT ? !ligadoProprio(w.PanelCTLOUT) : false;
  trava[QStringLiteral("enabled_in_setup")] = w.lock;
  trava[QStringLiteral("text")] = w.LblLock ? w.LblLock->text() : QString();
  o[QStringLiteral("lock")] = trava;

  QJsonObject skip;
  skip[QStringLiteral("action")] = nomeAcaoSkip(skip_flag.load());
  skip[QStringLiteral("in")] = Skip_IN.load();
  skip[QStringLiteral("out")] = Skip_OUT.load();
  skip[QStringLiteral("black")] = InBlack.load();
  skip[QStringLiteral("active_index")] = indiceAtivo();
  skip[QStringLiteral("list_length")] = static_cast<int>(SkipArray.size());
  skip[QStringLiteral("editor_open")] = FrmSkip != nullptr;
  // Raised by every change of the list, so a reader knows when to read it again.
  skip[QStringLiteral("list_revision")] = static_cast<double>(kv::skip::ListRevision());
  // The countdown panel of a Fade, as the window shows it.
  QJsonObject regressivo;
  const bool regressivoVisivel = w.PanelRegressivo && !w.PanelRegressivo->isHidden();
  regressivo[QStringLiteral("visible")] = regressivoVisivel;
  regressivo[QStringLiteral("label")] = regressivoVisivel && w.LBLSKIP ? w.LBLSKIP->text() : QString();
  regressivo[QStringLiteral("text")] = regressivoVisivel && w.LblRegressivo ? w.LblRegressivo->text() : QString();
  skip[QStringLiteral("countdown")] = regressivo;
  o[QStringLiteral("skip")] = skip;

  o[QStringLiteral("stream")] = streamStatus();

  QJsonObject perdidos;
  const auto contar = [&perdidos](const char* nome, IMProps* props, const char* prop) {
    if (const auto v = propNumero(props, prop)) perdidos[QLatin1String(nome)] = *v;
  };
  contar("preview_in", w.m_pPreview.get(), "stat::dropped");
  contar("preview_out", w.m_pPreviewPLAY.get(), "stat::dropped");
  contar("renderer", w.m_objRenderer.get(), "stat::dropped");
  contar("player", w.m_pFile.get(), "frames.skipped");
  if (auto escritor = streamWriterProps()) contar("stream", escritor.get(), "stat::dropped");
  o[QStringLiteral("dropped_frames")] = perdidos;

  // Each preview's pictures: received from its source, painted, and dropped on the way.
  QJsonObject previews;
  const auto preview = [&previews](const char* nome, IMProps* props) {
    QJsonObject p;
    for (const char* stat : {"frames", "converted", "painted", "dropped", "dropped_converter", "dropped_painter"})
      if (const auto v = propNumero(props, (std::string("stat::") + stat).c_str())) p[QLatin1String(stat)] = *v;
    previews[QLatin1String(nome)] = p;
  };
  preview("in", w.m_pPreview.get());
  preview("out", w.m_pPreviewPLAY.get());
  o[QStringLiteral("previews")] = previews;

  // Despite their names, HoraSaidaClock is the clock under "Input Time" (now) and
  // horaEntradaClock the one under "OutPut Time" (when the picture leaving was captured).
  QJsonObject relogios;
  relogios[QStringLiteral("input")] = w.HoraSaidaClock ? w.HoraSaidaClock->text() : QString();
  relogios[QStringLiteral("output")] = w.horaEntradaClock ? w.horaEntradaClock->text() : QString();
  o[QStringLiteral("clocks")] = relogios;

  // The status bar's CPU and memory line as the window shows it (refreshed every second).
  QJsonObject sistema;
  sistema[QStringLiteral("text")] = w.StatusPanel0 ? w.StatusPanel0->text() : QString();
  // In whole MiB: a page or two more or less would send the event stream a new status each time.
  const std::optional<qint64> rss = memoriaResidente();
  constexpr qint64 kMiB = 1 << 20;
  sistema[QStringLiteral("process_resident_bytes")] =
      rss ? QJsonValue(static_cast<double>((*rss + kMiB / 2) / kMiB * kMiB)) : QJsonValue();
  o[QStringLiteral("system")] = sistema;
  return o;
}

QByteArray ApiServer::metrics() {
  const QJsonObject s = status();
  const QJsonObject player = s[QStringLiteral("player")].toObject();
  const QJsonObject atraso = s[QStringLiteral("delay")].toObject();
  const QJsonObject buffer = s[QStringLiteral("buffer")].toObject();
  const QJsonObject stream = s[QStringLiteral("stream")].toObject();
  // Not "instance": Prometheus gives that label to the scrape target.
  const QByteArray inst = "number=\"" + QByteArray::number(InstanceID) + '"';

  Metricas m;
  m.familia("kestrava_instance_info", "gauge", "The instance number of this station.");
  m.amostra("kestrava_instance_info", 1, inst);
  m.simples("kestrava_recording", "gauge", "1 while the delay buffer is being recorded.",
            s[QStringLiteral("recording")].toBool() ? 1 : 0);
  m.simples("kestrava_player_state", "gauge",
            "State of the delayed player: -1 error, 0 closed, 1 stopped, 2 paused, 3 running, 4 break.",
            player[QStringLiteral("state_code")].toInt());
  m.simples("kestrava_playing_buffer", "gauge", "1 from PLAY until STOP.",
            player[QStringLiteral("playing_buffer")].toBool() ? 1 : 0);
  m.simples("kestrava_delay_set_seconds", "gauge", "The delay typed in the delay edit.",
            atraso[QStringLiteral("set_seconds")].toDouble());
  const QJsonValue lag = atraso[QStringLiteral("measured_seconds")];
  m.simples("kestrava_lag_seconds", "gauge", "How far the output runs behind the input (NaN when not playing).",
            lag.isDouble() ? lag.toDouble() : std::nan(""));
  const QJsonValue disponivel = buffer[QStringLiteral("available_seconds")];
  m.simples("kestrava_buffer_length_seconds", "gauge", "Media held in the delay buffer.",
            disponivel.isDouble() ? disponivel.toDouble() : std::nan(""));
  const QJsonObject entrada = s[QStringLiteral("input")].toObject();
  m.simples("kestrava_input_lost", "gauge", "1 while the input is lost and the buffer records black.",
            entrada[QStringLiteral("lost")].toBool() ? 1 : 0);
  m.simples("kestrava_input_losses_total", "counter", "Times the input was lost while recording.",
            entrada[QStringLiteral("losses")].toDouble());
  m.simples("kestrava_buffer_in_point_seconds", "gauge", "The player's in point on the buffer.",
            buffer[QStringLiteral("in_point")].toDouble());
  m.simples("kestrava_buffer_write_error", "gauge", "1 while the delay buffer cannot be written (a full or failing disk).",
            buffer[QStringLiteral("error")].isString() ? 1 : 0);
  m.simples("kestrava_buffer_write_failures_total", "counter", "Times writing the delay buffer failed in this recording.",
            buffer[QStringLiteral("write_failures")].toDouble());
  m.simples("kestrava_position_seconds", "gauge", "The player's position on the buffer.",
            player[QStringLiteral("position")].toDouble());
  m.simples("kestrava_countdown_seconds", "gauge", "Seconds left before the automatic PLAY (0 when none).",
            s[QStringLiteral("countdown")].toObject()[QStringLiteral("seconds")].toDouble());
  m.simples("kestrava_locked", "gauge", "1 while the transport is locked.",
            s[QStringLiteral("lock")].toObject()[QStringLiteral("locked")].toBool() ? 1 : 0);

  m.familia("kestrava_dropped_frames_total", "counter", "Frames dropped or skipped, per queue.");
  const QJsonObject perdidos = s[QStringLiteral("dropped_frames")].toObject();
  for (auto it = perdidos.begin(); it != perdidos.end(); ++it)
    m.amostra("kestrava_dropped_frames_total", it.value().toDouble(), "queue=\"" + it.key().toLatin1() + '"');

  m.simples("kestrava_stream_up", "gauge", "1 while the stream transmits.",
            stream[QStringLiteral("state_code")].toInt() == eMS_Running ? 1 : 0);
  m.simples("kestrava_stream_state", "gauge",
            "State of the stream writer: -1 error, 0 closed or none, 1 connecting, 3 transmitting, 4 broken.",
            stream[QStringLiteral("state_code")].toInt());
  m.simples("kestrava_stream_reconnects_total", "counter", "Streams rebuilt by the automatic reconnection.",
            static_cast<double>(reconexoesStream_));

  m.simples("kestrava_api_unauthorized_requests_total", "counter", "API requests refused for a missing or wrong token.",
            static_cast<double>(naoAutorizados_));

  m.simples("kestrava_cpu_machine_percent", "gauge", "Processor load of the whole machine since the previous scrape.",
            amostrador_->GetTotalCpuUsagePercentage());
  m.simples("process_cpu_seconds_total", "counter", "Processor time of this process.", cpuProcessoSegundos());
  if (const auto rss = memoriaResidente())
    m.simples("process_resident_memory_bytes", "gauge", "Resident memory of this process.", static_cast<double>(*rss));
  m.familia("kestrava_skips_applied_total", "counter", "Skips applied to the delayed output, per action.");
  m.amostra("kestrava_skips_applied_total", static_cast<double>(kv::skip::AppliedCount(1)), "action=\"ByPass\"");
  m.amostra("kestrava_skips_applied_total", static_cast<double>(kv::skip::AppliedCount(2)), "action=\"Fade\"");
  m.simples("kestrava_skip_list_length", "gauge", "Entries in the skip list.", static_cast<double>(SkipArray.size()));
  const TMemoryInfo mem = amostrador_->GetSystemMemoryInfo();
  m.simples("kestrava_memory_load_percent", "gauge", "Physical memory in use on the machine.", mem.MemoryLoad);
  m.simples("kestrava_memory_available_bytes", "gauge", "Physical memory available without swapping.",
            static_cast<double>(mem.AvailPhys));
  return m.texto();
}

HttpResponse ApiServer::handle(const HttpRequest& r) {
  // The page itself carries no secret: a browser loads it without the token, which the page then
  // asks for. Everything else needs the token.
  for (const PageFile& f : kPageFiles) {
    if (r.path != f.path) continue;
    if (r.method != "GET") {
      HttpResponse resposta = errorResponse(405, QStringLiteral("use GET"));
      resposta.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET")));
      return resposta;
    }
    return pageFile(f.resource, f.contentType);
  }
  // Before anything else: a request without the token learns nothing, not even which paths exist.
  const QByteArray autorizacao = r.header("authorization");
  const bool temBearer = autorizacao.size() > 7 && autorizacao.left(7).toLower() == "bearer ";
  if (!temBearer || !TokenConfere(autorizacao.mid(7).trimmed(), token_)) {
    ++naoAutorizados_;
    unauthorizedLog_.note(QStringLiteral("request %1 %2 from %3 refused: %4 token")
                               .arg(QString::fromLatin1(r.method), QString::fromLatin1(r.path.left(80)),
                                    r.peer.toString(), temBearer ? QStringLiteral("wrong") : QStringLiteral("no")));
    HttpResponse resposta = errorResponse(401, QStringLiteral("a valid bearer token is required"));
    resposta.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer realm=\"kestrava\"")));
    return resposta;
  }

  const QString caminho = QString::fromLatin1(r.path);
  const bool get = r.method == "GET";
  const auto metodoErrado = [](const char* permitido) {
    HttpResponse resposta = errorResponse(405, QStringLiteral("use %1").arg(QLatin1String(permitido)));
    resposta.headers.append(qMakePair(QByteArray("Allow"), QByteArray(permitido)));
    return resposta;
  };

  if (caminho == QLatin1String("/api/v1/status")) {
    if (!get) return metodoErrado("GET");
    return json(200, status());
  }
  if (caminho == QLatin1String("/metrics")) {
    if (!get) return metodoErrado("GET");
    HttpResponse resposta;
    resposta.contentType = "text/plain; version=0.0.4; charset=utf-8";
    resposta.body = metrics();
    return resposta;
  }
  if (caminho == QLatin1String("/api/v1/events")) {
    if (!get) return metodoErrado("GET");
    if (clientes_.size() >= kMaxEventClients)
      return errorResponse(503, QStringLiteral("too many event stream clients (at most %1)").arg(kMaxEventClients));
    HttpResponse resposta;
    resposta.contentType = "text/event-stream; charset=utf-8";
    resposta.adopt = [this](QTcpSocket* s) { adoptEventClient(s); };
    return resposta;
  }
  if (caminho == QLatin1String("/api/v1/skips") || caminho.startsWith(QLatin1String("/api/v1/skips/")) ||
      caminho == QLatin1String("/api/v1/skip"))
    return skipsRequest(r, caminho);
  if (caminhosComando().contains(caminho)) {
    if (r.method != "POST") return metodoErrado("POST");
    QJsonObject corpo;
    if (const auto erro = lerCorpo(r.body, corpo)) return errorResponse(400, *erro);
    return command(r.path, corpo);
  }
  return errorResponse(404, QStringLiteral("no such endpoint: %1").arg(caminho.left(200)));
}

HttpResponse ApiServer::skipsRequest(const HttpRequest& r, const QString& caminho) {
  const bool get = r.method == "GET";
  const auto metodoErrado = [](const char* permitido) {
    HttpResponse resposta = errorResponse(405, QStringLiteral("use %1").arg(QLatin1String(permitido)));
    resposta.headers.append(qMakePair(QByteArray("Allow"), QByteArray(permitido)));
    return resposta;
  };
  if (caminho == QLatin1String("/api/v1/skips/record")) {
    if (!get) return metodoErrado("GET");
    return json(200, QJsonObject{{QStringLiteral("record"), kv::skip::ReadRecord()}});
  }
  const bool lista = caminho == QLatin1String("/api/v1/skips");
  const bool antigo = caminho == QLatin1String("/api/v1/skip");
  std::optional<int> indice;
  if (!lista && !antigo) {
    const QString resto = caminho.mid(QStringLiteral("/api/v1/skips/").size());
    static const QRegularExpression numero(QStringLiteral("^[0-9]{1,6}$"));
    if (!numero.match(resto).hasMatch()) return errorResponse(404, QStringLiteral("no such endpoint: %1").arg(caminho.left(200)));
    indice = resto.toInt();
    if (r.method != "DELETE") return metodoErrado("DELETE");
  }
  if (antigo && r.method != "POST") return metodoErrado("POST");
  if (lista && get) return json(200, listaSkips());
  if (lista && r.method != "POST" && r.method != "DELETE") return metodoErrado("GET, POST, DELETE");

  // A change of the list.
  TFrmPrincipal& w = janela_;
  QJsonObject corpo;
  if (const auto erro = lerCorpo(r.body, corpo)) return errorResponse(400, *erro);
  const bool acrescenta = r.method == "POST";
  double in = 0, out = 0;
  int flag = 0;
  // "last": the span from that many seconds before the newest picture in the buffer up to it,
  // measured here when the request arrives (what just went out live, marked with one press).
  std::optional<double> ultimos;
  if (acrescenta) {
    if (const auto erro = soCampos(corpo, {QStringLiteral("in"), QStringLiteral("out"), QStringLiteral("last"),
                                           QStringLiteral("action")}))
      return errorResponse(400, *erro);
    const bool temUltimos = corpo.contains(QStringLiteral("last"));
    if (temUltimos) {
      if (corpo.contains(QStringLiteral("in")) || corpo.contains(QStringLiteral("out")))
        return errorResponse(400, QStringLiteral("give either \"last\" or \"in\" and \"out\""));
      const QJsonValue v = corpo.value(QStringLiteral("last"));
      if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() <= 0 || v.toDouble() > kMaxLastSeconds)
        return errorResponse(400, QStringLiteral("\"last\" must be seconds, more than 0 and at most %1").arg(kMaxLastSeconds));
      ultimos = v.toDouble();
    } else {
      const QJsonValue vin = corpo.value(QStringLiteral("in"));
      const QJsonValue vout = corpo.value(QStringLiteral("out"));
      if (!vin.isDouble() || !vout.isDouble())
        return errorResponse(400, QStringLiteral("\"in\" and \"out\" must be positions in seconds"));
      in = vin.toDouble();
      out = vout.toDouble();
      if (!std::isfinite(in) || !std::isfinite(out) || in < 0 || out > 7 * 86400.0)
        return errorResponse(400, QStringLiteral("\"in\" and \"out\" must be positions from 0 to 604800 seconds"));
      if (out <= in) return errorResponse(400, QStringLiteral("\"out\" must be after \"in\""));
    }
    const QString acao = corpo.value(QStringLiteral("action")).toString();
    if (acao.compare(QLatin1String("ByPass"), Qt::CaseInsensitive) == 0) flag = 1;
    else if (acao.compare(QLatin1String("Fade"), Qt::CaseInsensitive) == 0) flag = 2;
    else return errorResponse(400, QStringLiteral("\"action\" must be \"ByPass\" or \"Fade\""));
  } else if (const auto erro = soCampos(corpo, {})) {
    return errorResponse(400, *erro);
  }
  if (!w.passoMostrarConcluido() || w.FEncerrando || w.FFiltrosDestruidos)
    return errorResponse(503, QStringLiteral("the instance is starting or closing"));
  const auto recusa = [](const QString& texto) {
    QJsonObject o = listaSkips();
    o[QStringLiteral("ok")] = false;
    o[QStringLiteral("error")] = texto;
    return json(409, o);
  };
  // The operator is editing the list: it stays as the editor shows it until the editor closes.
  if (FrmSkip || skip_disable)
    return recusa(QStringLiteral("the skip editor (EDIT SKIP) is open on the station: the skip list cannot change until it is closed"));
  if (QApplication::activeModalWidget())
    return recusa(QStringLiteral("a dialog is open on the station; commands wait until it is closed"));

  if (ultimos) {
    // The player holds the buffer's time line only from PLAY to STOP, as for EDIT SKIP.
    const bool reproduzindo = w.BtPlay && !ligadoProprio(w.BtPlay) && w.m_pFile;
    double pIn = 0, pOut = 0, duracao = 0;
    if (reproduzindo) w.m_pFile->FileInOutGet(pIn, pOut, duracao);
    const double fim = pOut > pIn ? pOut : duracao;
    if (!reproduzindo || !(fim > pIn))
      return recusa(QStringLiteral("the delayed output is not playing the buffer: there is nothing to mark yet"));
    out = fim;
    in = std::max(pIn, fim - *ultimos);
  }
  if (acrescenta) {
    kv::skip::AddEntry(kv::skip::MakeEntry(in, out, flag), kv::skip::Origin::Api);
    kv::log::info(kLog, QStringLiteral("skip %1 %2 to %3 added by the remote API").arg(kv::skip::ActionCaption(flag)).arg(in).arg(out));
  } else if (indice) {
    if (!kv::skip::RemoveEntry(*indice, kv::skip::Origin::Api))
      return errorResponse(404, QStringLiteral("no skip at index %1 (the list has %2)").arg(*indice).arg(SkipArray.size()));
    kv::log::info(kLog, QStringLiteral("skip %1 removed by the remote API").arg(*indice));
  } else {
    kv::skip::ClearEntries(kv::skip::Origin::Api);
    kv::log::info(kLog, QStringLiteral("skip list cleared by the remote API"));
  }
  // As when the editor closes: entry 0 is the active skip at once, and a list emptied leaves
  // no skip applied.
  kv::skip::LoadActiveFromFirst();
  QJsonObject o = listaSkips();
  o[QStringLiteral("ok")] = true;
  o[QStringLiteral("status")] = status();
  return json(200, o);
}

HttpResponse ApiServer::pageFile(const char* resource, const char* contentType) {
  QFile f{QString::fromLatin1(resource)};
  if (!f.open(QIODevice::ReadOnly)) return errorResponse(500, QStringLiteral("the operator page is missing from this build"));
  HttpResponse resposta;
  resposta.contentType = contentType;
  resposta.body = f.readAll();
  resposta.headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray(kPagePolicy)));
  resposta.headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
  resposta.headers.append(qMakePair(QByteArray("X-Frame-Options"), QByteArray("DENY")));
  resposta.headers.append(qMakePair(QByteArray("Referrer-Policy"), QByteArray("no-referrer")));
  return resposta;
}

QStringList ApiServer::runCapturingBoxes(const std::function<void()>& handler) {
  QStringList textos;
  const kv::ui::Answerer anterior = kv::ui::currentAnswerer();
  // Whatever a handler asks, the remote caller cannot answer: the cautious button is taken
  // (Cancel, No), and a plain message is only reported.
  kv::ui::setAnswerer([&textos](const kv::ui::BoxRequest& pedido) {
    textos << pedido.text;
    kv::ui::BoxAnswer resposta;
    resposta.button = QMessageBox::Ok;
    for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok}) {
      if (pedido.buttons.testFlag(b)) {
        resposta.button = b;
        break;
      }
    }
    if (pedido.kind == kv::ui::BoxKind::InputText || pedido.kind == kv::ui::BoxKind::InputPassword)
      resposta.button = QMessageBox::Cancel;
    return resposta;
  });
  struct Restaura {
    kv::ui::Answerer a;
    ~Restaura() { kv::ui::setAnswerer(std::move(a)); }
  } restaura{anterior};
  handler();
  return textos;
}

HttpResponse ApiServer::command(const QByteArray& rota, const QJsonObject& corpo) {
  TFrmPrincipal& w = janela_;
  const QString caminho = QString::fromLatin1(rota);
  if (!w.passoMostrarConcluido() || w.FEncerrando || w.FFiltrosDestruidos)
    return errorResponse(503, QStringLiteral("the instance is starting or closing"));
  // A handler that waits (a dialog, a worker) lets the event loop run: a second command then
  // would run inside the first.
  if (emComando_) return errorResponse(503, QStringLiteral("another command is running"));
  if (QApplication::activeModalWidget())
    return errorResponse(409, QStringLiteral("a dialog is open on the station; commands wait until it is closed"));

  const auto recusa = [this](const QString& texto) {
    QJsonObject o{{QStringLiteral("ok"), false}, {QStringLiteral("error"), texto}, {QStringLiteral("status"), status()}};
    return json(409, o);
  };
  const auto sucesso = [this] {
    return json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), status()}});
  };
  // Why the window would not take a click on `botao`, if it would not.
  const auto botaoRecusa = [&w](const QWidget* botao, const QString& legenda) -> std::optional<QString> {
    if (!botao || botao->isEnabled()) return std::nullopt;
    if (!ligadoProprio(w.PanelCTLOUT) || !ligadoProprio(w.PageControlSetup))
      if (ligadoProprio(botao)) return QStringLiteral("the transport is locked (%1)").arg(w.LblLock->text());
    return QStringLiteral("%1 is not available now").arg(legenda);
  };
  const auto semCampos = [&corpo]() { return soCampos(corpo, {}); };

  struct Botao {
    const char* caminho;
    QPushButton* TFrmPrincipal::*botao;
    void (TFrmPrincipal::*handler)();
    const char* legenda;
  };
  static const Botao botoes[] = {
      {"/api/v1/recording/start", &TFrmPrincipal::BtRec, &TFrmPrincipal::BtRecClick, "START"},
      {"/api/v1/recording/stop", &TFrmPrincipal::BtStopRec, &TFrmPrincipal::BtStopRecClick, "STOP (recording)"},
      {"/api/v1/transport/play", &TFrmPrincipal::BtPlay, &TFrmPrincipal::BtPlayClick, "PLAY"},
      {"/api/v1/transport/pause", &TFrmPrincipal::BtPausa, &TFrmPrincipal::BtPausaClick, "PAUSE"},
      {"/api/v1/transport/stop", &TFrmPrincipal::BtStop, &TFrmPrincipal::BtStopClick, "STOP"},
      {"/api/v1/transport/rewind", &TFrmPrincipal::BtRew, &TFrmPrincipal::BtRewClick, "<<"},
      {"/api/v1/transport/forward", &TFrmPrincipal::BTFwd, &TFrmPrincipal::BTFwdClick, ">>"},
  };

  emComando_ = true;
  struct Fim {
    bool& f;
    ~Fim() { f = false; }
  } fim{emComando_};

  for (const Botao& b : botoes) {
    if (caminho != QLatin1String(b.caminho)) continue;
    if (const auto erro = semCampos()) return errorResponse(400, *erro);
    if (const auto motivo = botaoRecusa(w.*(b.botao), QLatin1String(b.legenda))) return recusa(*motivo);
    const QStringList caixas = runCapturingBoxes([&w, &b] { (w.*(b.handler))(); });
    if (!caixas.isEmpty()) return recusa(caixas.join(QLatin1Char('\n')));
    // PLAY without a buffer file does nothing on screen; a script must not take that for a start.
    if (b.handler == &TFrmPrincipal::BtPlayClick && ligadoProprio(w.BtPlay))
      return recusa(QStringLiteral("nothing to play: the delay buffer does not exist yet"));
    kv::log::info(kLog, QStringLiteral("%1 by the remote API").arg(QLatin1String(b.legenda)));
    return sucesso();
  }

  if (caminho == QLatin1String("/api/v1/transport/goto")) {
    if (const auto erro = soCampos(corpo, {QStringLiteral("delay"), QStringLiteral("time")})) return errorResponse(400, *erro);
    const bool temDelay = corpo.contains(QStringLiteral("delay"));
    const bool temHora = corpo.contains(QStringLiteral("time"));
    if (temDelay == temHora) return errorResponse(400, QStringLiteral("give exactly one of \"delay\" and \"time\""));
    QString delayTexto;
    QString horaTexto;
    if (temDelay) {
      QString erro;
      const auto t = textoDelay(corpo.value(QStringLiteral("delay")), &erro);
      if (!t) return errorResponse(400, erro);
      delayTexto = *t;
    } else {
      const QJsonValue v = corpo.value(QStringLiteral("time"));
      horaTexto = v.toString();
      if (!v.isString() || horaTexto.size() != 8 || !QTime::fromString(horaTexto, QStringLiteral("HH:mm:ss")).isValid())
        return errorResponse(400, QStringLiteral("\"time\" must be a time of day as hh:mm:ss, such as \"14:03:27\""));
    }
    if (const auto motivo = botaoRecusa(w.BtGOTO, QStringLiteral("Go TO"))) return recusa(*motivo);
    const QStringList caixas = runCapturingBoxes([&] {
      // The same clicks as the operator's: the edit first, then its text, then Go TO.
      if (temDelay) {
        w.KestravaSecClick();
        w.KestravaSec->setText(delayTexto);
      } else {
        w.EdpesquisainClick();
        w.Edpesquisain->setText(horaTexto);  // its change handler fills the delay edit
      }
      w.BtGOTOClick();
    });
    if (!caixas.isEmpty()) return recusa(caixas.join(QLatin1Char('\n')));
    kv::log::info(kLog, QStringLiteral("Go TO %1 by the remote API").arg(temDelay ? delayTexto : horaTexto));
    return sucesso();
  }

  if (caminho == QLatin1String("/api/v1/transport/step")) {
    if (const auto erro = soCampos(corpo, {QStringLiteral("direction"), QStringLiteral("frames")})) return errorResponse(400, *erro);
    const QString direcao = corpo.value(QStringLiteral("direction")).toString();
    if (direcao != QLatin1String("forward") && direcao != QLatin1String("back"))
      return errorResponse(400, QStringLiteral("\"direction\" must be \"forward\" or \"back\""));
    int quadros = 1;
    if (corpo.contains(QStringLiteral("frames"))) {
      const QJsonValue v = corpo.value(QStringLiteral("frames"));
      const double d = v.toDouble(-1);
      if (!v.isDouble() || d != std::floor(d) || d < 1 || d > kMaxFrameSteps)
        return errorResponse(400, QStringLiteral("\"frames\" must be a whole number from 1 to %1").arg(kMaxFrameSteps));
      quadros = static_cast<int>(d);
    }
    // The steps are keyboard actions of the transport panel: the lock stops them like the buttons.
    if (!w.PanelCTLOUT->isEnabled()) return recusa(QStringLiteral("the transport is locked (%1)").arg(w.LblLock->text()));
    for (int i = 0; i < quadros; ++i) {
      if (direcao == QLatin1String("forward")) w.ForwardExecute();
      else w.RewindExecute();
    }
    return sucesso();
  }

  if (caminho == QLatin1String("/api/v1/stream/start") || caminho == QLatin1String("/api/v1/stream/stop")) {
    if (const auto erro = semCampos()) return errorResponse(400, *erro);
    const bool iniciar = caminho.endsWith(QLatin1String("start"));
    if (const auto motivo = streamCommand(iniciar)) return recusa(*motivo);
    return sucesso();
  }
  return errorResponse(404, QStringLiteral("no such command"));
}

QJsonObject ApiServer::streamStatus() const {
  const TFrmPrincipal& w = janela_;
  QJsonObject o;
  // While a worker runs it alone touches the writer: only the window's display is read then.
  const bool trabalhando = static_cast<bool>(w.myThreadStream);
  eMState estado = eMS_Closed;
  if (!trabalhando && w.m_ObjectStream) w.m_ObjectStream->ObjectStateGet(estado);
  o[QStringLiteral("working")] = trabalhando;
  o[QStringLiteral("state_code")] = trabalhando ? QJsonValue() : QJsonValue(static_cast<int>(estado));
  o[QStringLiteral("transmitting")] = !trabalhando && estado == eMS_Running;
  o[QStringLiteral("status_text")] = w.EdStatus ? w.EdStatus->text() : QString();
  o[QStringLiteral("auto_connect")] = w.CHKAutoTX1 ? w.CHKAutoTX1->isChecked() : false;
  // The event stream asks ten times a second; the store is asked at most once a second.
  const qint64 agora = QDateTime::currentMSecsSinceEpoch();
  if (agora - destinoLidoMs_ >= 1000 || agora < destinoLidoMs_) {
    destinoLidoMs_ = agora;
    try {
      destino_ = UrlParaExibir(registrar(QStringLiteral("ler"), QStringLiteral("StreamingTx_stream_url"), QString()));
    } catch (const std::exception&) {
      destino_.clear();  // an unreadable setting shows as no destination
    }
  }
  o[QStringLiteral("destination")] = destino_;
  return o;
}

std::shared_ptr<IMProps> ApiServer::streamWriterProps() const {
  if (janela_.myThreadStream) return nullptr;
  return std::dynamic_pointer_cast<IMProps>(janela_.m_WriterStream);
}

std::optional<QString> ApiServer::streamCommand(bool iniciar) {
  TFrmPrincipal& w = janela_;
  if (w.myThreadStream) return QStringLiteral("the stream is being started or stopped; try again when it is done");
  if (!w.BtStreaming->isEnabled()) {
    if (!ligadoProprio(w.PageControlSetup)) return QStringLiteral("the station is locked (%1)").arg(w.LblLock->text());
    return QStringLiteral("the stream button is not available now");
  }
  eMState estado = eMS_Closed;
  if (w.m_ObjectStream) w.m_ObjectStream->ObjectStateGet(estado);
  // The button toggles: a writer in any state but closed is stopped by it, so each command
  // clicks only when the click does what it names.
  const bool ligado = w.m_ObjectStream && estado != eMS_Closed;
  if (iniciar && ligado)
    return QStringLiteral("already streaming (%1)").arg(GetStateTXString(static_cast<uint32_t>(estado)));
  if (!iniciar && !ligado) return QStringLiteral("not streaming");
  const QStringList caixas = runCapturingBoxes([&w] { w.BtStreamingClick(); });
  if (!caixas.isEmpty()) return caixas.join(QLatin1Char('\n'));
  kv::log::info(kLog, iniciar ? "stream started by the remote API" : "stream stopped by the remote API");
  return std::nullopt;
}

void ApiServer::adoptEventClient(QTcpSocket* socket) {
  clientes_.append(socket);
  connect(socket, &QObject::destroyed, this, [this, socket] { clientes_.removeAll(socket); });
  const QByteArray estado = QJsonDocument(status()).toJson(QJsonDocument::Compact);
  socket->write("retry: 2000\nevent: status\ndata: " + estado + "\n\n");
  if (!eventos_->isActive()) {
    ultimoEvento_ = estado;
    ultimoEnvioMs_ = QDateTime::currentMSecsSinceEpoch();
    eventos_->start();
  }
}

void ApiServer::sendEvents() {
  if (clientes_.isEmpty()) {
    eventos_->stop();
    return;
  }
  const qint64 agora = QDateTime::currentMSecsSinceEpoch();
  const QByteArray estado = QJsonDocument(status()).toJson(QJsonDocument::Compact);
  QByteArray mensagem;
  if (estado != ultimoEvento_) mensagem = "event: status\ndata: " + estado + "\n\n";
  else if (agora - ultimoEnvioMs_ >= kIntervaloPingMs) mensagem = ": ping\n\n";
  if (mensagem.isEmpty()) return;
  ultimoEvento_ = estado;
  ultimoEnvioMs_ = agora;
  for (QTcpSocket* s : QList<QTcpSocket*>(clientes_)) {
    if (s->bytesToWrite() > kMaxPendenteEvento) {
      kv::log::warning(kLog, QStringLiteral("event client %1 does not read: dropped").arg(s->peerAddress().toString()));
      s->abort();
      continue;
    }
    s->write(mensagem);
  }
}

std::unique_ptr<ApiServer> IniciarApiSeHabilitada(TFrmPrincipal& janela) {
  try {
    if (!LenientBool(registrar(QStringLiteral("ler"), QLatin1String(kChaveApiHabilitada), QStringLiteral("0")), false))
      return nullptr;
    const QString textoEndereco =
        registrar(QStringLiteral("ler"), QLatin1String(kChaveApiEndereco), QStringLiteral("127.0.0.1")).trimmed();
    QHostAddress endereco;
    if (!endereco.setAddress(textoEndereco)) {
      kv::log::error(kLog, QStringLiteral("remote API not started: \"%1\" is not an IP address").arg(textoEndereco.left(100)));
      return nullptr;
    }
    const int portaPadrao = kPortaApiBase + InstanceID;
    // Read as the setup dialog reads it: text that is not a number is the default port.
    const int porta = LenientInt(
        registrar(QStringLiteral("ler"), QLatin1String(kChaveApiPorta), QString::number(portaPadrao)), portaPadrao);
    if (porta < 1024 || porta > 65535) {
      kv::log::error(kLog, QStringLiteral("remote API not started: port %1 is outside 1024 to 65535").arg(porta));
      return nullptr;
    }
    const QString caminhoToken = CaminhoTokenApi(InstanceID);
    QString erro;
    std::optional<QByteArray> token = ObterTokenApi(caminhoToken, &erro);
    if (!token) {
      kv::log::error(kLog, QStringLiteral("remote API not started: %1").arg(erro));
      return nullptr;
    }
    auto api = std::make_unique<ApiServer>(janela, std::move(*token));
    const bool httpSemTls = LenientBool(
        registrar(QStringLiteral("ler"), QLatin1String(kChaveApiHttpSemTls), QStringLiteral("0")), false);
    QString impressao;
    if (ApiNeedsTls(endereco, httpSemTls)) {
      const auto identidade = LoadTlsIdentity(
          InstanceID, registrar(QStringLiteral("ler"), QLatin1String(kChaveApiCertificado), QString()),
          registrar(QStringLiteral("ler"), QLatin1String(kChaveApiChavePrivada), QString()), &erro);
      if (!identidade) {
        kv::log::error(kLog, QStringLiteral("remote API not started: HTTPS: %1").arg(erro));
        return nullptr;
      }
      api->useTls(identidade->certificate, identidade->key);
      impressao = CertificateFingerprint(identidade->certificate);
    }
    if (!api->listen(endereco, static_cast<quint16>(porta), &erro)) {
      kv::log::error(kLog, QStringLiteral("remote API not started: %1:%2: %3").arg(endereco.toString()).arg(porta).arg(erro));
      return nullptr;
    }
    if (!endereco.isLoopback())
      kv::log::warning(kLog, QStringLiteral("remote API reachable from the network on %1%2").arg(endereco.toString(),
                             impressao.isEmpty() ? QStringLiteral(", in plain HTTP: the token travels in clear") : QString()));
    kv::log::info(kLog, QStringLiteral("remote API on %1://%2:%3/ (token in %4)")
                            .arg(impressao.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
                            .arg(endereco.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QLatin1Char('[') + endereco.toString() + QLatin1Char(']')
                                     : endereco.toString())
                            .arg(api->port())
                            .arg(caminhoToken));
    if (!impressao.isEmpty()) kv::log::info(kLog, QStringLiteral("remote API certificate SHA-256 fingerprint %1").arg(impressao));
    return api;
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("remote API not started: %1").arg(QString::fromLocal8Bit(e.what())));
    return nullptr;
  }
}

}  // namespace kv::remote
