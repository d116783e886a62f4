/*
 * Renders a warning as text; an empty File and a zero Line still print, as ":0: ".
 */
#include "quarnconfig/warning/warning.h"

#include "platform/text/format.h"

namespace warning {

std::string Warning::String() const {
  std::string directive;
  if (!Directive.empty()) directive = text::Sprintf(" (%s)", Directive);
  return text::Sprintf("%s:%d%s: %s", File, Line, directive, Message);
}

}  // namespace warning
