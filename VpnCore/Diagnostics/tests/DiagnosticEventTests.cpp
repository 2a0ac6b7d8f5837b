/*
 * Checks the event catalogue: its size, that each event's numeric value equals its position, that
 * every name is unique and maps back to its event, and that lookup accepts only the exact
 * spelling.
 */
#include "VpnCore/Diagnostics/DiagnosticEvent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvo {
namespace {

TEST(DiagnosticEvent, NamesRoundTripInDeclarationOrder) {
    const auto& all = allDiagnosticEvents();
    ASSERT_EQ(all.size(), 31u);
    EXPECT_EQ(diagnosticEventName(all.front()), "appStarted");
    EXPECT_EQ(diagnosticEventName(DiagnosticEvent::vpnStatus), "vpnStatus");
    // This pins vpnStatus at value 17, so inserting an event before it makes the test fail.
    EXPECT_EQ(static_cast<int>(DiagnosticEvent::vpnStatus), 17);
    EXPECT_EQ(diagnosticEventName(all.back()), "connectionHealth");
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        EXPECT_EQ(diagnosticEventNamed(diagnosticEventName(all[i])), all[i]);
        names.insert(diagnosticEventName(all[i]));
    }
    EXPECT_EQ(names.size(), 31u);
}

TEST(DiagnosticEvent, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(diagnosticEventNamed("connectionHealth"), DiagnosticEvent::connectionHealth);
    for (const char* text : {"ConnectionHealth", "", "connectionhealth", "connectionHealth ", " appStarted"})
        EXPECT_EQ(diagnosticEventNamed(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace halvo
