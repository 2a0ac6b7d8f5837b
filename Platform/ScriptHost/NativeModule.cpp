/*
 * Registers exported methods in the module's name-keyed table, wrapping each body in the common
 * invoke signature the host calls.
 */
#include "Platform/ScriptHost/NativeModule.h"

namespace halvo {

void NativeModule::exportMethod(std::string scriptName, std::vector<ScriptArgumentType> parameters,
                                std::function<void(const ScriptArgumentList&)> body) {
    ExportedMethod method;
    method.parameters = std::move(parameters);
    // Plain methods never read the promise pointer.
    method.invoke = [body = std::move(body)](const ScriptArgumentList& args, const ScriptPromise*) { body(args); };
    // Exporting a name again replaces the earlier entry.
    methods_[std::move(scriptName)] = std::move(method);
}

void NativeModule::exportPromiseMethod(std::string scriptName, std::vector<ScriptArgumentType> parameters,
                                       std::function<void(const ScriptArgumentList&, ScriptPromise)> body) {
    ExportedMethod method;
    method.parameters = std::move(parameters);
    method.returnsPromise = true;
    method.invoke = [body = std::move(body)](const ScriptArgumentList& args, const ScriptPromise* promise) {
        // Dereferences the pointer, so the caller must supply a promise for these methods.
        body(args, *promise);
    };
    methods_[std::move(scriptName)] = std::move(method);
}

}  // namespace halvo
