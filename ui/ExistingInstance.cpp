/*
 * Looks up the window of the numbered instance and asks it to come forward, repeating until a
 * request succeeds or the attempts run out, and only then tells the operator to wait.
 */
#include "ui/ExistingInstance.h"

#include "platform/InstanceEndpoint.h"
#include "platform/Log.h"
#include "ui/Dialogs.h"

#include <QThread>

bool MostrarInstanciaExistente(int N) {
  constexpr int kTentativas = 5;
  constexpr int kIntervalMs = 200;
  for (int tentativa = 1; tentativa <= kTentativas; ++tentativa) {
    // Looked up afresh on each attempt, because the window may appear between two of them.
    if (kv::HJanelaInstancia janela = JanelaDaInstancia(N)) {
      if (janela->pedirParaFrente()) {
        kv::log::info("instancia", QStringLiteral("instance %1 asked to come to the front (attempt %2)")
                                       .arg(N)
                                       .arg(tentativa));
        return true;
      }
    }
    // Reached both when there is no window and when the request returned false.
    QThread::msleep(kIntervalMs);
  }
  kv::log::info("instancia", QStringLiteral("instance %1 has no window yet").arg(N));
  kv::ui::messageBox(nullptr, kv::ui::BoxKind::Information, QStringLiteral("KESTRAVA"),
                     QStringLiteral("A instancia ") + QString::number(N) +
                         QStringLiteral(" esta iniciando -- aguarde um momento e tente novamente."));
  return false;
}
