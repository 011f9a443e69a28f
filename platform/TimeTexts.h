#pragma once
// The texts that every clock, state word and size on screen goes through, and the reading of
// numbers typed with either decimal separator. Positions and durations are seconds (double).
// Numbers follow the user's default locale (QLocale()).

#include <QString>

#include <cstdint>

// "hh:mm:ss:ff", frames counted at 30 per second whatever the video format; a fraction of
// 59/60 s or more shows frame 30 (no carry into the seconds). Each field has at least two
// digits; hours grow past 99 and negative fields keep their sign ("-01").
QString DBLTime2Timecode(double DblSec);

// The same with milliseconds in the last field ("00:00:03:500").
QString DblToPosStr(double DblSec);

// "3,3", "3.3", "1.234,5", "1,234.5" and "12" all read as expected under any locale; text that
// is not a number gives 0. Never throws.
double StrToFloat_Universal(const QString& pText);

// State words of an object state (-1 error, 0 closed, 1 stopped, 2 paused, 3 running,
// 4 break); empty text for any other number. GetStateString is for players and previews,
// GetStateTXString for the streaming output.
QString GetStateString(uint32_t State);
QString GetStateTXString(uint32_t State);

// "512 bytes", "1.50 KB", "3.00 GB", with the locale's thousands and decimal separators.
QString FormatBytes(int64_t Bytes);
