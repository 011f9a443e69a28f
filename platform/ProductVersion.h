#pragma once
// The product's name and version as the windows show them.
#include <QString>

namespace kv {
QString TituloProduto();       // "KESTRAVA-2027": captions and message boxes
QString VersaoSplash();        // "release  Vs. 20.27.11.03  - 22-44"
QString VersaoCaption();       // " Vs. 20.27.11.03  - 22-44"
QString VersaoNumero();        // "20.27.11.03": compared with announced versions
}  // namespace kv
