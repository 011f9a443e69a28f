#include "platform/Versao.h"

namespace kv {
QString TituloProduto() { return QStringLiteral("KESTRAVA-2027"); }
QString VersaoSplash() { return QStringLiteral("release  Vs. 20.27.11.03  - 22-44"); }
QString VersaoCaption() { return QStringLiteral(" Vs. 20.27.11.03  - 22-44"); }
QString VersaoNumero() { return QStringLiteral("20.27.11.03"); }
}  // namespace kv
