// The one instantiation of what json_templates.h declares.
#include "platform/json/json_templates.h"

TOLVANE_JSON_TEMPLATES()
