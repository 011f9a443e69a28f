#pragma once
// The splash window shown while the main window is being created: borderless, on top, centred,
// a black client area of 1200 x 675 with a picture, the program's name and its version. The
// picture is "logo.bmp" from the program's folder when that file exists and can be read, else
// the picture built into the program. A click on the picture closes the splash.

#include <QWidget>

class QLabel;

class TFrmSplash : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kLargura = 1200;
  static constexpr int kAltura = 675;

  explicit TFrmSplash(QWidget* parent = nullptr);

  QLabel* SplashImage = nullptr;
  QLabel* LblVersao = nullptr;
  QLabel* lblModelo = nullptr;

  // Where the picture came from: the path of logo.bmp, or empty for the built-in picture.
  QString origemImagem() const { return origemImagem_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void centralizar();

  QString origemImagem_;
};
