#pragma once
// One channel of a VU meter: a custom-painted vertical strip with the pre-gain level (grey),
// the processed level (green / yellow / red), the gain as a draggable marker line, and a
// toggle band at the bottom that switches the channel on or off.
//
// The strip holds no audio logic: its owner writes the levels (Level, LevelOrg are plain
// stores, the owner asks for the repaint) and turns the two signals into media calls.
// Levels and gains are in dB. User-interface thread only.

#include <QColor>
#include <QWidget>

class TAudioChannel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double Gain READ Gain WRITE SetGain)
  Q_PROPERTY(double Level READ Level WRITE SetLevelValue)
  Q_PROPERTY(double LevelOrg READ LevelOrg WRITE SetLevelOrgValue)
  Q_PROPERTY(float Risk READ Risk WRITE SetRisk)
  Q_PROPERTY(bool ChannelEnabled READ ChannelEnabled WRITE SetChannelEnabled)
  Q_PROPERTY(QColor ColorLevelBack READ ColorLevelBack WRITE SetColorLevelBack)
  Q_PROPERTY(QColor ColorLevelOrg READ ColorLevelOrg WRITE SetColorLevelOrg)
  Q_PROPERTY(QColor ColorLevelHi READ ColorLevelHi WRITE SetColorLevelHi)
  Q_PROPERTY(QColor ColorLevelMid READ ColorLevelMid WRITE SetColorLevelMid)
  Q_PROPERTY(QColor ColorLevelLo READ ColorLevelLo WRITE SetColorLevelLo)
  Q_PROPERTY(QColor ColorGainSlider READ ColorGainSlider WRITE SetColorGainSlider)

 public:
  explicit TAudioChannel(QWidget* parent = nullptr);

  double Gain() const { return FGain; }
  // Ignores changes of 0.001 dB or less; stores any value unclamped (only the drawing clamps).
  void SetGain(double Value);

  double Level() const { return FLevel; }
  double LevelOrg() const { return FLevelOrg; }
  void SetLevelValue(double Value) { FLevel = Value; }
  void SetLevelOrgValue(double Value) { FLevelOrg = Value; }
  // Whether these levels would paint other bars than the ones shown: a level that moves by
  // less than a pixel, or a silent channel staying silent, needs no repaint.
  bool BarsDiffer(double Level, double LevelOrg) const;

  // Height of one LED segment in pixels; 0 or less draws solid bars. Repaints.
  float Risk() const { return FRisk; }
  void SetRisk(float Value);

  bool ChannelEnabled() const { return FChannelEnabled; }
  void SetChannelEnabled(bool Value);

  QColor ColorLevelBack() const { return FColorLevelBack; }
  QColor ColorLevelOrg() const { return FColorLevelOrg; }
  QColor ColorLevelHi() const { return FColorLevelHi; }
  QColor ColorLevelMid() const { return FColorLevelMid; }
  QColor ColorLevelLo() const { return FColorLevelLo; }
  QColor ColorGainSlider() const { return FColorGainSlider; }
  void SetColorLevelBack(const QColor& c);
  void SetColorLevelOrg(const QColor& c);
  void SetColorLevelHi(const QColor& c);
  void SetColorLevelMid(const QColor& c);
  void SetColorLevelLo(const QColor& c);
  void SetColorGainSlider(const QColor& c);

  // Level in dB to a fraction 0..1 of the bar height: -60..-30 dB fills the lower quarter,
  // -30..0 dB the upper three quarters.
  static float LevelToPos(float ALevel);
  // Gain in dB to a fraction 0..1 of the bar height, linear over -20..+20 dB.
  static float GainToPos(float AGain);

  // Whether the mouse is over the bottom band that acts as the on/off toggle.
  bool ToggleHover() const { return FToggleHover; }

  // The gain that a press or drag at client row Y means, unclamped.
  double GainFromY(int Y) const;

 signals:
  // The operator set the gain with the mouse (button: left, right or middle). The new value
  // is the sender's Gain(). Fires on every drag move, also when the gain did not change.
  void OnGainChanged(TAudioChannel* Sender, Qt::MouseButton Button);
  // The operator flipped the toggle; the new state is the sender's ChannelEnabled().
  void OnEnableChanged(TAudioChannel* Sender);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // Fill rectangle of a level bar for `level`, standing fIndent in from the bar area's sides.
  QRect LevelRect(const QRect& rcBack, double level) const;
  QRect BackRect() const;

  double FGain = 0.0;
  double FLevel = 0.0;
  double FLevelOrg = 0.0;
  float FRisk = 5.0f;
  bool FChannelEnabled = false;
  QColor FColorLevelBack{0x00, 0x00, 0x00};
  QColor FColorLevelOrg{0xC0, 0xC0, 0xC0};
  QColor FColorLevelHi{0xFF, 0x00, 0x00};
  QColor FColorLevelMid{0xFF, 0xFF, 0x00};
  QColor FColorLevelLo{0x00, 0x80, 0x00};
  QColor FColorGainSlider{0xFF, 0x00, 0x00};

  int FToggleHeight = 20;
  bool FToggleHover = false;
};
