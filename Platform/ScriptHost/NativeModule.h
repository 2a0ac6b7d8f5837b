#pragma once

// NativeModule: a native object the script calls by name. A module class
// provides `static std::string_view moduleName()` (the name the script uses)
// and exports its methods in its constructor:
//
//   class Greeter : public NativeModule {
//   public:
//       static std::string_view moduleName() { return "Greeter"; }
//       Greeter() {
//           exportPromiseMethod("hello", {ScriptArgumentType::string},
//                               [](const ScriptArguments& args, ScriptPromise promise) {
//                                   promise.resolve("hello " + args[0].get<std::string>());
//                               });
//       }
//   };
//   host.registerModule<Greeter>();
//
// The host creates every module on the main loop when it starts (main-queue
// set-up) and runs every exported method there (the method queue). Arguments
// arrive already converted to the declared types.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ScriptHost/ScriptArguments.h"
#include "Platform/ScriptHost/ScriptPromise.h"
#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo {

using ScriptArgumentList = std::vector<ScriptValue>;

struct ExportedMethod {
    std::vector<ScriptArgumentType> parameters;
    // A promise method receives a promise and answers through it; a plain
    // method answers nothing.
    bool returnsPromise = false;
    std::function<void(const ScriptArgumentList&, const ScriptPromise*)> invoke;
};

class NativeModule {
public:
    virtual ~NativeModule() = default;
    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;

    // The name it was registered under; set by the host.
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const std::map<std::string, ExportedMethod, std::less<>>& methods() const { return methods_; }

    // The host is going away; main loop.
    virtual void invalidate() {}

protected:
    NativeModule() = default;

    void exportMethod(std::string scriptName, std::vector<ScriptArgumentType> parameters,
                      std::function<void(const ScriptArgumentList&)> body);
    void exportPromiseMethod(std::string scriptName, std::vector<ScriptArgumentType> parameters,
                             std::function<void(const ScriptArgumentList&, ScriptPromise)> body);

private:
    friend class ScriptHost;
    std::string name_;
    std::map<std::string, ExportedMethod, std::less<>> methods_;
};

}  // namespace halvo
