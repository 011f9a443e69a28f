/*
 * Builds a fixed-size, frameless window that stays on top: a picture inside a black margin, with
 * the product name and version laid over it. Everything is set up in the constructor, which ends
 * by centring the window. The picture is watched through an event filter, so a click on it closes
 * the splash early.
 */
#include "app/UfrmSplash.h"

#include "platform/ProductVersion.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

namespace {
constexpr int kMargem = 4;
const char* const kImagemEmbutida = ":/imagens/splash.png";
}  // namespace

TFrmSplash::TFrmSplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("FrmSplash"));
  setFixedSize(kLargura, kAltura);
  // A QWidget subclass does not paint a style sheet background by itself; without this attribute
  // the black margin would be lost.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#FrmSplash { background-color: black; }"));

  SplashImage = new QLabel(this);
  SplashImage->setObjectName(QStringLiteral("SplashImage"));
  SplashImage->setGeometry(kMargem, kMargem, kLargura - 2 * kMargem, kAltura - 2 * kMargem);
  SplashImage->setAlignment(Qt::AlignCenter);
  SplashImage->setScaledContents(true);  // stretched over the whole area inside the margin
  SplashImage->installEventFilter(this);

  QPixmap imagem;
  const QString logo = kv::paths::applicationFolder() + QStringLiteral("/logo.bmp");
  if (QFileInfo::exists(logo)) {
    if (imagem.load(logo)) {
      origemImagem_ = logo;
    } else {
      kv::log::warning("splash", QStringLiteral("cannot read %1; using the built-in picture").arg(logo));
    }
  }
  // Still null both when there is no logo.bmp and when it could not be read, so one test covers
  // the two cases; origemImagem_ is left untouched in both.
  if (imagem.isNull()) imagem.load(QString::fromLatin1(kImagemEmbutida));
  SplashImage->setPixmap(imagem);

  lblModelo = new QLabel(QStringLiteral("KeSTRAVA"), this);
  lblModelo->setObjectName(QStringLiteral("lblModelo"));
  lblModelo->setAlignment(Qt::AlignCenter);
  lblModelo->setGeometry(0, kAltura / 2 - 70, kLargura, 70);
  lblModelo->setStyleSheet(QStringLiteral(
      "#lblModelo { color: white; background: transparent; font-family: \"Pirulen Rg\"; "
      "font-weight: bold; font-size: 27pt; }"));
  // The label lies over the picture; letting the mouse through sends a click on the text to
  // SplashImage, where the filter sees it.
  lblModelo->setAttribute(Qt::WA_TransparentForMouseEvents);

  LblVersao = new QLabel(kv::SplashVersion(), this);
  LblVersao->setObjectName(QStringLiteral("LblVersao"));
  LblVersao->setAlignment(Qt::AlignCenter);
  LblVersao->setGeometry(0, kAltura - 60, kLargura, 30);
  LblVersao->setStyleSheet(QStringLiteral(
      "#LblVersao { color: grey; background: transparent; font-family: Arial; font-size: 13pt; }"));
  LblVersao->setAttribute(Qt::WA_TransparentForMouseEvents);

  centralizar();
}

void TFrmSplash::centralizar() {
  QScreen* tela = QGuiApplication::primaryScreen();
  // With no screen the window simply keeps its default position.
  if (!tela) return;
  const QRect area = tela->geometry();
  move(area.center() - QPoint(kLargura / 2, kAltura / 2));
}

bool TFrmSplash::eventFilter(QObject* watched, QEvent* event) {
  if (watched == SplashImage && event->type() == QEvent::MouseButtonPress) {
    // Closing only hides the window, since WA_DeleteOnClose is not set here, so the owner's
    // pointer stays valid and the owner still destroys it.
    close();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
