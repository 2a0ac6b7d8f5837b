/*
 * Maps each DiagnosticFormatError case to its own name as text.
 */
#include "VpnCore/Diagnostics/DiagnosticFormatError.h"

namespace halvo {

std::string_view diagnosticFormatErrorName(DiagnosticFormatError error) {
    switch (error) {
        case DiagnosticFormatError::invalidKey: return "invalidKey";
        case DiagnosticFormatError::invalidLog: return "invalidLog";
        case DiagnosticFormatError::passwordRequired: return "passwordRequired";
        case DiagnosticFormatError::keyDerivationFailed: return "keyDerivationFailed";
    }
    // Reached only for a value outside the four cases, such as an integer cast to the enum.
    return "unknown";
}

}  // namespace halvo
