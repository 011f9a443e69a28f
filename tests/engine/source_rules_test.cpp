// The rules behind the main window's device choice that need no window: which address and
// waits a stored Network or SRT input gives the engine, and the take-over question.

#include <gtest/gtest.h>

#include "engine/EngineRules.h"

namespace {

using kv::engine::StoredInput;
using kv::engine::StoredNetworkSource;

// Each row feeds one StoredInput, filled in order: kind, full address, SRT host, SRT port, SRT
// mode. Kind "1" is network and "2" is SRT; "0", "-1" and an empty kind must give no source even
// when an address is stored.
TEST(NetworkSource, StoredInputGivesAddressAndWaits) {
  struct Caso {
    const char* nome;
    StoredInput entrada;
    std::optional<QString> url;  // nothing: the engine opens no network source
    QString openWait;
    QString silenceWait;
  };
  // Only the rendezvous row expects this address in its result; a caller or listener URL that
  // picked it up would fail the comparison.
  const QString ip = QStringLiteral("10.0.0.9");
  const std::vector<Caso> casos = {
      {"device kind", {"0", "udp://127.0.0.1:5000", "", "", ""}, std::nullopt, {}, {}},
      {"missing kind counts as device", {"", "udp://127.0.0.1:5000", "", "", ""}, std::nullopt, {}, {}},
      {"no kind selected", {"-1", "udp://127.0.0.1:5000", "", "", ""}, std::nullopt, {}, {}},
      {"network", {"1", " rtmp://10.1.1.1/live/a ", "", "", ""}, QStringLiteral("rtmp://10.1.1.1/live/a"), "10s", "5s"},
      {"network without address", {"1", "  ", "", "", ""}, std::nullopt, {}, {}},
      {"network file", {"1", "/home/op/Kestrava/clip.ts", "", "", ""}, QStringLiteral("/home/op/Kestrava/clip.ts"), "10s", "5s"},
      {"srt as tested", {"2", "srt://10.0.0.5:5555?mode=listener", "10.0.0.5", "5555", "1"},
       QStringLiteral("srt://10.0.0.5:5555?mode=listener"), "2000", "1500"},
      {"srt tested address wins over the fields", {"2", "SRT://h:1?mode=caller", "10.0.0.5", "5555", "2"},
       QStringLiteral("SRT://h:1?mode=caller"), "2000", "1500"},
      {"srt caller built", {"2", "", "10.0.0.5", "5555", "0"}, QStringLiteral("srt://10.0.0.5:5555?mode=caller"), "2000", "1500"},
      {"srt listener built", {"2", "", "10.0.0.5", "5555", "1"}, QStringLiteral("srt://10.0.0.5:5555?mode=listener"), "2000", "1500"},
      {"srt rendezvous built", {"2", "", "10.0.0.5", "5555", "2"},
       QStringLiteral("srt://10.0.0.5:5555?mode=rendezvous&localip=10.0.0.9"), "2000", "1500"},
      {"srt mode not a number is caller", {"2", "", "10.0.0.5", "5555", ""}, QStringLiteral("srt://10.0.0.5:5555?mode=caller"), "2000", "1500"},
      {"srt without port", {"2", "", "10.0.0.5", "", "0"}, std::nullopt, {}, {}},
      {"srt without host", {"2", "", "", "5555", "0"}, std::nullopt, {}, {}},
  };
  for (const Caso& c : casos) {
    const auto f = StoredNetworkSource(c.entrada, ip);
    // A mismatch ends the whole test here, leaving later rows unchecked; going on could
    // dereference an empty optional below.
    ASSERT_EQ(f.has_value(), c.url.has_value()) << c.nome;
    // Past the assertion, an empty result means the row expected none, so its waits are not
    // compared.
    if (!f) continue;
    EXPECT_EQ(f->url, *c.url) << c.nome;
    EXPECT_EQ(f->openWait, c.openWait) << c.nome;
    EXPECT_EQ(f->silenceWait, c.silenceWait) << c.nome;
  }
}

// An empty local address does not cancel the source, unlike an empty host or port: the parameter
// stays, with nothing after the equals sign.
TEST(NetworkSource, RendezvousWithoutLocalAddressEndsInLocalip) {
  const auto f = StoredNetworkSource({"2", "", "10.0.0.5", "5555", "2"}, QString());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->url, QStringLiteral("srt://10.0.0.5:5555?mode=rendezvous&localip="));
}

TEST(ReassignQuestion, NamesDeviceAndIdleInstance) {
  // The match is exact, including the unaccented Portuguese and the \r\n pairs, and the instance
  // number must appear in both sentences.
  EXPECT_EQ(kv::engine::ReassignQuestion(QStringLiteral("DeckLink Mini Monitor"), 3),
            QStringLiteral("O dispositivo \"DeckLink Mini Monitor\" esta configurado para a Instancia 3, que nao esta "
                           "em execucao agora.\r\n\r\nRealocar este dispositivo para esta instancia? A Instancia 3 "
                           "ficara sem saida configurada ate ser ajustada."));
}

}  // namespace
