// End to end through the main window's stream: the test pattern in, START, GO TO 5,00, then the
// window's "Start Streaming" sends the delayed output over UDP (MPEG-TS, H.264) to a receiver
// on 127.0.0.1 in this process. The receiver decodes every picture as it arrives and reads its
// time strip; the lag of a picture is its arrival time minus its capture time. Prints the mean
// and worst lag, the share of pictures within one frame period of 5.000 s, pictures lost, the
// process's CPU seconds per second (without the receiver's own thread), the receiver's, and
// the peak memory. The lag of the player's output (before the stream) is printed beside it, so
// that a miss can be placed on the player or on the stream. Runs offscreen in private HOME and
// XDG folders.
//
//   stream_lag [seconds [WxH]]     (default 300 s and 1280x720, the sent picture size; the
//                                   receiver scales pictures back to the pattern's 1280x720
//                                   before reading the strip)
//   KV_STREAM_LAG_AUDIO=mp2        the stream's audio codec (default aac)

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "bench/EngineBench.h"
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sdk/TimeStrip.h"

using namespace kv::bench;

namespace {

constexpr double kAtraso = 5.0;
constexpr int kLarguraPadrao = 1280, kAlturaPadrao = 720;  // the pattern's size: the strip's scale

double cpuThread(pthread_t t) {
  clockid_t relogio;
  if (pthread_getcpuclockid(t, &relogio) != 0) return 0;
  timespec ts{};
  clock_gettime(relogio, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int portaUdpLivre() {
  QUdpSocket s;
  s.bind(QHostAddress::LocalHost, 0);
  return s.localPort();
}

bool portaUdpAberta(int porta) {
  QFile f(QStringLiteral("/proc/net/udp"));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QString hex = QStringLiteral(":%1 ").arg(porta, 4, 16, QLatin1Char('0')).toUpper();
  for (const QByteArray& linha : f.readAll().split('\n')) {
    const int i = QString::fromLatin1(linha).indexOf(hex);
    if (i >= 0 && i < 40) return true;
  }
  return false;
}

// Lags (s) of the pictures that arrive while `medindo` is set.
struct Amostras {
  std::mutex mutex;
  std::vector<double> atrasos;
  int semFaixa = 0;
  bool medindo = false;

  void registrar(std::optional<uint32_t> valor, int64_t nowMs) {
    std::lock_guard trava(mutex);
    if (!medindo) return;
    if (!valor) {
      ++semFaixa;
      return;
    }
    atrasos.push_back((nowMs - kv::media::TimeStripUnwrapMs(*valor, nowMs)) / 1000.0);
  }
};

// The receiver: the FFmpeg libraries read the UDP stream, decode each picture at once (one
// thread, low delay) and read its strip.
class Receptor {
 public:
  Receptor(int porta, Amostras& amostras) : porta_(porta), amostras_(amostras) {}
  ~Receptor() { parar(); }

  void iniciar() { thread_ = std::thread([this] { rodar(); }); }
  void parar() {
    parar_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double cpu() { return thread_.joinable() ? cpuThread(thread_.native_handle()) : 0; }
  double quadrosPorSegundo() const { return fps_.load(); }
  const std::string& erro() const { return erro_; }

 private:
  static int interromper(void* opaco) { return static_cast<Receptor*>(opaco)->parar_.load() ? 1 : 0; }

  void rodar() {
    const std::string url = "udp://127.0.0.1:" + std::to_string(porta_) + "?fifo_size=200000&overrun_nonfatal=1";
    AVFormatContext* fc = avformat_alloc_context();
    fc->interrupt_callback = {&Receptor::interromper, this};
    AVDictionary* opcoes = nullptr;
    av_dict_set(&opcoes, "probesize", "500000", 0);
    av_dict_set(&opcoes, "analyzeduration", "1000000", 0);
    // Each PES carries one whole picture with its length: a parser would hold every picture back
    // until the start of the next one (one frame period), so the packets go to the decoder as
    // they are.
    av_dict_set(&opcoes, "fflags", "nobuffer+noparse", 0);
    int rc = avformat_open_input(&fc, url.c_str(), nullptr, &opcoes);
    av_dict_free(&opcoes);
    if (rc < 0) {
      erro_ = "avformat_open_input failed";
      return;
    }
    if (avformat_find_stream_info(fc, nullptr) < 0) erro_ = "avformat_find_stream_info failed";
    const int indice = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (indice < 0) {
      erro_ = "no picture in the stream";
      avformat_close_input(&fc);
      return;
    }
    AVStream* st = fc->streams[indice];
    if (st->avg_frame_rate.num > 0) fps_.store(av_q2d(st->avg_frame_rate));
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dc, st->codecpar);
    dc->thread_count = 1;
    dc->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(dc, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* quadro = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint8_t> cinza(static_cast<size_t>(kLarguraPadrao) * kAlturaPadrao);
    while (!parar_.load() && av_read_frame(fc, pkt) >= 0) {
      if (pkt->stream_index == indice && avcodec_send_packet(dc, pkt) >= 0) {
        while (avcodec_receive_frame(dc, quadro) >= 0) {
          const int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
          std::optional<uint32_t> valor;
          if (quadro->width == kLarguraPadrao && quadro->height == kAlturaPadrao) {
            valor = kv::media::ReadTimeStrip(quadro->data[0], quadro->linesize[0], quadro->width, quadro->height);
          } else {
            sws = sws_getCachedContext(sws, quadro->width, quadro->height, static_cast<AVPixelFormat>(quadro->format),
                                       kLarguraPadrao, kAlturaPadrao, AV_PIX_FMT_GRAY8, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr);
            uint8_t* destino[1] = {cinza.data()};
            const int passo[1] = {kLarguraPadrao};
            sws_scale(sws, quadro->data, quadro->linesize, 0, quadro->height, destino, passo);
            valor = kv::media::ReadTimeStrip(cinza.data(), kLarguraPadrao, kLarguraPadrao, kAlturaPadrao);
          }
          amostras_.registrar(valor, nowMs);
        }
      }
      av_packet_unref(pkt);
    }
    sws_freeContext(sws);
    av_frame_free(&quadro);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
    avformat_close_input(&fc);
  }

  const int porta_;
  Amostras& amostras_;
  std::atomic<bool> parar_{false};
  std::atomic<double> fps_{25.0};
  std::string erro_;
  std::thread thread_;
};

struct Resumo {
  double media = 0, pior = 0, dentro = 0;
};

Resumo resumir(const std::vector<double>& a, double periodo) {
  Resumo r;
  if (a.empty()) return r;
  double soma = 0;
  int dentro = 0;
  r.pior = a.front();
  for (double x : a) {
    soma += x;
    if (std::fabs(x - kAtraso) > std::fabs(r.pior - kAtraso)) r.pior = x;
    dentro += std::fabs(x - kAtraso) <= periodo;
  }
  r.media = soma / a.size();
  r.dentro = 100.0 * dentro / a.size();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  PrivateHome casa;
  QApplication app(argc, argv);
  const int segundos = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const QString tamanho = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("1280x720");
  if (!QRegularExpression(QStringLiteral("^\\d{2,4}x\\d{2,4}$")).match(tamanho).hasMatch()) {
    std::fprintf(stderr, "usage: stream_lag [seconds [WxH]]\n");
    return 2;
  }

  if (!PrepareTestPatternInstance()) return 1;
  const int porta = portaUdpLivre();
  registrar(QStringLiteral("escrever"), QStringLiteral("StreamingTx_stream_url"),
            QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(porta));
  // A low-latency configuration as an operator would choose for a live feed: no encoder
  // look-ahead, PES lengths in the transport stream so a receiver can hand a picture on without
  // waiting for the next one, and AAC audio (KV_STREAM_LAG_AUDIO names another codec).
  registrar(QStringLiteral("escrever"), QStringLiteral("StreamingTx_codec_config"),
            QStringLiteral("format='mpegts' protocol='udp://' omit_video_pes_length='0' video::codec='libx264' "
                           "video::preset='ultrafast' video::tune='zerolatency' video::g='25' video::b='4M' "
                           "video::video_size='%1' audio::codec='%2' audio::b='128K'")
                .arg(tamanho, qEnvironmentVariableIsEmpty("KV_STREAM_LAG_AUDIO")
                                  ? QStringLiteral("aac")
                                  : qEnvironmentVariable("KV_STREAM_LAG_AUDIO")));
  TFrmPrincipal w;
  w.show();
  Amostras saida, enviadas, recebidas;
  std::atomic<int> quadrosSaida{0};
  w.m_pFile->FrameSinkAdd([&](const MFramePtr& f) {
    ++quadrosSaida;
    const MPlaneView y = f->FrameLumaPlane();
    if (!y.data) return;
    const auto valor = kv::media::ReadTimeStrip(y.data, y.linesize, y.width, y.height);
    saida.registrar(valor, QDateTime::currentMSecsSinceEpoch());
  });

  RecordAndGoTo(w, QStringLiteral("5,00"));
  // The player must be delivering before the stream has anything to carry.
  const int antes = quadrosSaida.load();
  PumpEvents(1000);
  const bool entregando = quadrosSaida.load() > antes;
  if (!entregando)
    std::printf("the player delivers no pictures after GO TO (state %s)\n", qPrintable(w.PanelStatusPlay->text()));
  if (!entregando) return 1;

  Receptor receptor(porta, recebidas);
  receptor.iniciar();
  for (int i = 0; i < 200 && !portaUdpAberta(porta); ++i) PumpEvents(50);
  w.BtStreaming->click();
  QElapsedTimer limite;
  limite.start();
  while ((w.myThreadStream || !w.BtStreaming->isEnabled()) && limite.elapsed() < 30000) PumpEvents(50);
  std::printf("stream_lag: stream status \"%s\" to %s\n", qPrintable(w.EdStatus->text()), qPrintable(w.LBLUrl->text()));
  // A listener-less UDP stream opens once the writer has its first picture; give it time.
  eMState estado = eMS_Closed;
  limite.restart();
  while (w.m_ObjectStream && w.m_ObjectStream->ObjectStateGet(estado).ok() && estado != eMS_Running &&
         limite.elapsed() < 20000)
    PumpEvents(50);
  if (estado != eMS_Running) {
    std::string mensagem;
    if (w.m_WriterStream) w.m_WriterStream->PropsGet("stat::message", mensagem);
    eMState player = eMS_Closed;
    w.m_pFile->ObjectStateGet(player);
    std::printf("the stream did not start (writer state %d: %s; player state %d)\n", static_cast<int>(estado),
                mensagem.c_str(), static_cast<int>(player));
    return 1;
  }
  // The writer hands on each picture once it went out: the stream's own share of the lag.
  w.m_WriterStream->FrameSinkAdd([&](const MFramePtr& f) {
    const MPlaneView y = f->FrameLumaPlane();
    if (!y.data) return;
    enviadas.registrar(kv::media::ReadTimeStrip(y.data, y.linesize, y.width, y.height),
                       QDateTime::currentMSecsSinceEpoch());
  });
  PumpEvents(4000);  // the receiver's start-up burst is not part of the figures

  std::string enviados0, perdidos0;
  w.m_WriterStream->PropsGet("stat::frames", enviados0);
  w.m_WriterStream->PropsGet("stat::dropped", perdidos0);
  const double cpu0 = ProcessCpuSeconds();
  const double cpuRx0 = receptor.cpu();
  QElapsedTimer relogio;
  relogio.start();
  for (Amostras* a : {&saida, &enviadas, &recebidas}) {
    std::lock_guard trava(a->mutex);
    a->medindo = true;
  }
  PumpEvents(segundos * 1000);
  for (Amostras* a : {&saida, &enviadas, &recebidas}) {
    std::lock_guard trava(a->mutex);
    a->medindo = false;
  }
  const double decorrido = relogio.elapsed() / 1000.0;
  const double cpuRx = receptor.cpu() - cpuRx0;
  const double cpu = ProcessCpuSeconds() - cpu0 - cpuRx;
  std::string enviados1, perdidos1;
  w.m_WriterStream->PropsGet("stat::frames", enviados1);
  w.m_WriterStream->PropsGet("stat::dropped", perdidos1);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);

  const double periodo = 1.0 / receptor.quadrosPorSegundo();
  std::vector<double> a, s;
  int semFaixaRx = 0, semFaixaSaida = 0;
  {
    std::lock_guard t1(recebidas.mutex);
    a = recebidas.atrasos;
    semFaixaRx = recebidas.semFaixa;
  }
  {
    std::lock_guard t2(saida.mutex);
    s = saida.atrasos;
    semFaixaSaida = saida.semFaixa;
  }
  if (a.empty()) {
    std::printf("no picture with a readable time strip reached the receiver %s\n", receptor.erro().c_str());
    return 1;
  }
  std::vector<double> e;
  {
    std::lock_guard t3(enviadas.mutex);
    e = enviadas.atrasos;
  }
  const Resumo rx = resumir(a, periodo), out = resumir(s, periodo), tx = resumir(e, periodo);
  const long enviados = std::atol(enviados1.c_str()) - std::atol(enviados0.c_str());
  const long perdidos = std::atol(perdidos1.c_str()) - std::atol(perdidos0.c_str());
  std::printf("stream_lag: %d s measured, stream %s, UDP MPEG-TS H.264 to 127.0.0.1\n", segundos, qPrintable(tamanho));
  std::printf("  received: %zu pictures (%d without a readable strip), %ld sent by the writer, %ld dropped by it\n",
              a.size(), semFaixaRx, enviados, perdidos);
  std::printf("  stream lag mean %.3f s, worst %.3f s, within one frame period (%.1f ms) of 5.000 s: %.2f %%\n",
              rx.media, rx.pior, periodo * 1000, rx.dentro);
  std::printf("  player output lag mean %.3f s, worst %.3f s, within one frame period: %.2f %% (%zu pictures, %d without strip)\n",
              out.media, out.pior, out.dentro, s.size(), semFaixaSaida);
  std::printf("  sent by the writer lag mean %.3f s, worst %.3f s, within one frame period: %.2f %% (%zu pictures)\n",
              tx.media, tx.pior, tx.dentro, e.size());
  std::printf("  CPU %.3f s per second (receiver thread excluded; receiver %.3f s per second), peak memory %.1f MB\n",
              cpu / decorrido, cpuRx / decorrido, u.ru_maxrss / 1024.0);

  receptor.parar();
  w.BtStreaming->click();
  limite.restart();
  while ((w.myThreadStream || !w.BtStreaming->isEnabled()) && limite.elapsed() < 15000) PumpEvents(50);
  w.BtStopRecClick();
  w.FEncerrando = true;
  return 0;
}
