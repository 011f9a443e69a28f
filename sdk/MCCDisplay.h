#pragma once
// The caption display: decodes CEA-608 captions carried in its preview's pictures (A/53 closed
// caption side data) and draws their text over the picture. Plug it into a preview with
// IMPlugins::PluginsAdd; it works only there.
//
// Properties: "bg-color" colour behind the text (a colour name or #rrggbb, "transparent" for
// none; default black), "show_subtitles" "true"/"false" (default true), "fg-color" text colour
// (default white).

#include "sdk/MPlatform.h"

#include <memory>
#include <string>

class IMCCDisplay {
 public:
  virtual ~IMCCDisplay() = default;
  // The caption text now on screen (lines separated by "\n"), empty when none.
  virtual MResult CCTextGet(std::string& text) = 0;
};

class MCCDisplay : public IMObject, public IMProps, public IMCCDisplay {};

std::shared_ptr<MCCDisplay> MCCDisplayCreate();
