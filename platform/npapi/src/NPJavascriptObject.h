// A plug-in object (the scriptable root object, or any other framework object) as the page
// sees it: an NPObject whose class dispatches to the framework's member table.
#pragma once

#include <npruntime.h>

#include <memory>

#include "APITypes.h"

namespace FB {
namespace Npapi {

class NpapiBrowserHost;

struct NPJavascriptObject : NPObject {
    static NPClass Class;

    // A new object with one reference, the caller's.
    static NPJavascriptObject* create(const std::shared_ptr<NpapiBrowserHost>& host,
                                      const FB::JSAPIPtr& api);
    // The object behind npobj when it is one of these, else null.
    static NPJavascriptObject* from(NPObject* npobj);

    // The framework object lets go when the instance goes; the page may keep the NPObject.
    FB::JSAPIPtr api;
    std::weak_ptr<NpapiBrowserHost> host;
};

}  // namespace Npapi
}  // namespace FB
