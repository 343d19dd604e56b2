// The topic catalogue qorud declares when it is given none: a plausible network camera.
#pragma once

namespace qorud {

// The catalogue in the JSON form of event_catalog_load_json.
extern const char* const kDefaultCatalog;

} // namespace qorud
