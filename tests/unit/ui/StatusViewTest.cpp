/*
 * Drives StatusView::Build from service statuses to the View the window draws, and checks its
 * signature, tray state and tooltip. It then checks each piece on its own: the screen a state
 * picks, the order of the on screen's cases, the network, update and account cards, banner
 * priority, the footer host, relative and local times, and the cleaning of outside text. Build
 * always gets a fixed now and a zone one hour ahead, so the times in the expected strings do not
 * move. A signature joins the drawn parts with |, cards with ;, and each card's lines with commas.
 */
#include "ui/StatusView.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Veridane::Ui {
namespace {

using Api::AppStatus;
using Base::DateTimeOffset;

// Times in UTC; the zone of these tests is one hour ahead unless a case says otherwise.
DateTimeOffset Utc(int year, int month, int day, int hour, int minute, int second = 0) {
    // Built through FromLocal with the trailing arguments at zero; the tests read these values as
    // UTC wall times.
    return *DateTimeOffset::FromLocal(year, month, day, hour, minute, second, 0, 0);
}
// Offsets are in minutes, so this zone is one hour ahead at every instant.
int PlusOneHour(std::int64_t) { return 60; }

// The fixed now, 10:00 UTC and 11:00 local. VerifiedAt and OffSince are measured from it.
const DateTimeOffset Now = Utc(2026, 3, 2, 10, 0);
const std::string Footer = "Version 1.0.1";
// The expected account card when there are no exceptions: dashboard, trusted networks and a plain
// Exceptions button.
const std::string Account =
    "Your account:False:BdashboardOpen dashboardSecondary/trustedTrusted networksQuiet/exceptionsExceptionsQuiet";
const std::string TurnOff = "ButtonSpec { Id = turn-off, Text = Turn off monitoring…, Kind = Danger }";

// A status with only the state word and a base URL set.
AppStatus Status(std::string state) {
    AppStatus status;
    status.State = std::move(state);
    status.BaseUrl = "https://app.veridane.example/";
    return status;
}

// Adds the device name and a protection word (checking by default) to the status.
AppStatus Linked(std::string state, std::string protection = "checking") {
    AppStatus status = Status(std::move(state));
    status.DeviceName = "Study PC";
    status.Protection = std::move(protection);
    return status;
}

Api::NetworkStatus Network(std::string kind, std::string label, bool trusted = false, bool pending = false) {
    return {std::move(kind), std::move(label), trusted, pending};
}

// Calls Build with the fixed now and zone. Installed, banner and code entry default to the common
// case.
View Build(const std::optional<AppStatus>& status, bool installed = true,
           const std::optional<Banner>& banner = std::nullopt, bool codeEntry = false) {
    return StatusView::Build(status, installed, banner, codeEntry, Now, PlusOneHour);
}

// One whole-screen case: the status to build from, the flags for Build, and the expected
// signature, tray state and tooltip.
struct Screen {
    const char* name;
    std::function<std::optional<AppStatus>()> status;
    bool installed;
    bool codeEntry;
    std::string signature;
    std::string trayState;
    std::string tooltip;
};

TEST(StatusView, EveryScreenDrawsItsTextsInOrder) {
    const Screen screens[] = {
        {"service down, installed", [] { return std::optional<AppStatus>(); }, true, false,
         "Veridane|The background service is not running.|Pill { Text = Not running, Tone = Danger }|False|||" +
             Footer +
             "|:False:TBodyMonitoring is managed by the Veridane service, which starts with Windows. Restart this PC, "
             "or reinstall the app if this keeps happening.,BrefreshTry againSecondary",
         "problem", "Veridane: service not running"},
        {"service down, not installed", [] { return std::optional<AppStatus>(); }, false, false,
         "Veridane|The background service is not installed.|Pill { Text = Not running, Tone = Danger }|False|||" +
             Footer +
             "|:False:TBodyThis copy of the app is not installed. Download the installer from your device page and "
             "run it.,BrefreshTry againSecondary",
         "problem", "Veridane: service not running"},
        {"unlinked", [] { return std::optional(Status("unlinked")); }, true, false,
         "Set up this PC|Connect it to your Veridane account.||True|||" + Footer +
             " · app.veridane.example|Connect:False:TBodyYour browser opens so you can sign in and confirm this PC. "
             "It takes about a minute, and nothing changes until you confirm.,BconnectConnect this PCPrimary;"
             "Or use an enrollment code:False:TMutedAlready added this PC on the website? Its device page shows a "
             "one-time code.,Bshow-codeUse an enrollment codeQuiet",
         "off", "Veridane: not set up"},
        {"unlinked, code box open", [] { return std::optional(Status("unlinked")); }, true, true,
         "Set up this PC|Connect it to your Veridane account.||True|||" + Footer +
             " · app.veridane.example|Connect:False:TBodyYour browser opens so you can sign in and confirm this PC. "
             "It takes about a minute, and nothing changes until you confirm.,BconnectConnect this PCPrimary;"
             "Or use an enrollment code:False:TMutedType the code shown on this device's page on the website.,E",
         "off", "Veridane: not set up"},
        {"linking",
         [] {
             // The linking screen appears only when Link is set, and its code is shown as a code
             // line.
             AppStatus status = Status("linking");
             status.Link = Api::LinkStatus{"WXYZ-1234", "https://app.veridane.example/link", Now};
             return std::optional(status);
         },
         true, false,
         "Confirm in your browser|Sign in if asked, then check the code matches.|Pill { Text = Waiting, Tone = Warn "
         "}|True|||" +
             Footer +
             "|The browser should show:False:CWXYZ-1234,TMutedOnly confirm if the page shows exactly this code. This "
             "window updates by itself when you do.,BreopenOpen the browser againSecondary/cancel-linkCancelQuiet",
         "attention", "Veridane: waiting for you to confirm"},
        {"off, the group not yet told",
         [] {
             // OffSince at 08:05 UTC reads 9:05 AM in the +1 zone. With ReportPending set, the off
             // screen uses its own wording for the pending banner.
             AppStatus status = Linked("off", "unknown");
             status.OwnerName = "Ana Lindqvist";
             status.OffSince = Utc(2026, 3, 2, 8, 5);
             status.ReportPending = true;
             return std::optional(status);
         },
         true, false,
         "Monitoring is off|Study PC · reports to Ana Lindqvist|Pill { Text = Off since 9:05 AM, Tone = Danger "
         "}|False|Banner { Text = Your group will be told when this PC is back online., Tone = Warn }|ButtonSpec { "
         "Id = disconnect, Text = Disconnect this PC…, Kind = Quiet }|" +
             Footer +
             "|:False:TBodyLookups from this PC are not recorded or filtered. Your group was told when you turned it "
             "off and will be told when you turn it back on.,Bturn-onTurn monitoring back onPrimary;" +
             Account,
         "off", "Veridane: monitoring is off"},
        {"on and verified, on a monitored network, with an update",
         [] {
             // VerifiedAt five minutes before now makes the pill read Verified 5 min ago. An
             // automatic update gets the longer text and a Quiet download button.
             AppStatus status = Linked("on", "verified");
             status.VerifiedAt = Now - std::chrono::minutes(5);
             status.Network = Network("wifi", "Home");
             status.Update = Core::ReleaseInfo{"1.0.2", "https://downloads.veridane.example/1.0.2", std::nullopt, true};
             status.UpdateStatus = "automatic";
             status.ExceptionCount = 12;
             status.PlainDns = true;
             return std::optional(status);
         },
         true, false,
         "Monitoring is on|Study PC|Pill { Text = Verified 5 min ago, Tone = Ok }|True|Banner { Text = Development "
         "install: this PC uses plain DNS to the local resolver., Tone = Neutral }|" +
             TurnOff + "|" + Footer +
             "|This network:False:TTitleHome,TMutedMonitored. On a network that blocks Veridane? Ask your group to "
             "trust it.,BtrustAsk to trust this networkSecondary/checkCheck nowQuiet;Update:False:TBodyVersion 1.0.2 "
             "is available and installs by itself in the background. Monitoring stays on while it does.,"
             "BupdateDownload updateQuiet;Your account:False:BdashboardOpen dashboardSecondary/trustedTrusted "
             "networksQuiet/exceptionsExceptions (12)Quiet",
         "on", "Veridane: Monitoring is on"},
        {"not reaching the service on a network waiting for approval",
         [] {
             // On a network pending approval, the alert card offers only Check again, with no
             // trust button.
             AppStatus status = Linked("on", "unverified");
             status.Network = Network("wired", "Office", false, true);
             return std::optional(status);
         },
         true, false,
         "Not reaching Veridane|Study PC|Pill { Text = Not protected, Tone = Danger }|True||" + TurnOff + "|" +
             Footer +
             "|This network:True:TBodyLookups from this PC are not reaching Veridane.,TMutedIf this network blocks "
             "Veridane, ask your group to trust it, or turn monitoring off while you use it.,BcheckCheck "
             "againSecondary;" +
             Account,
         "problem", "Veridane: Not reaching Veridane"},
    };
    // Each screen is compared whole through its signature. Tray state and tooltip are checked
    // apart because the signature leaves them out.
    for (const Screen& screen : screens) {
        View view = Build(screen.status(), screen.installed, std::nullopt, screen.codeEntry);
        EXPECT_EQ(view.Signature(), screen.signature) << screen.name;
        EXPECT_EQ(view.TrayState, screen.trayState) << screen.name;
        EXPECT_EQ(view.Tooltip, screen.tooltip) << screen.name;
    }
}

TEST(StatusView, TheStateWordChoosesTheScreen) {
    struct Case {
        std::optional<std::string> state;
        bool withLink;
        std::string title;
    };
    // Only the state word and whether Link is set change between cases. Linking without a Link
    // falls back to set-up, and ON, paused and an absent state all show the on screen.
    const Case cases[] = {
        {"unlinked", false, "Set up this PC"},
        {"linking", true, "Confirm in your browser"},
        {"linking", false, "Set up this PC"},
        {"off", false, "Monitoring is off"},
        {"on", false, "Monitoring is on"},
        {"ON", false, "Monitoring is on"},
        {"paused", false, "Monitoring is on"},
        {std::nullopt, false, "Monitoring is on"},
    };
    for (const Case& c : cases) {
        AppStatus status = Linked("on");
        status.State = c.state;
        if (c.withLink) status.Link = Api::LinkStatus{};
        EXPECT_EQ(Build(status).Title, c.title) << c.state.value_or("(absent)") << " link " << c.withLink;
    }
}

TEST(StatusView, TheFirstMatchingCaseOfTheOnScreenWins) {
    struct Case {
        const char* name;
        bool subscription;
        std::string protection;
        bool networkTrusted;
        std::string title;
        std::string pill;
        std::string trayState;
        std::optional<std::string> firstCard;  // label and alert of the first card
    };
    // Cases are listed in order of precedence. An inactive subscription beats a trusted network,
    // trust by protection or by network beats unverified, and verified without VerifiedAt shows
    // the same Checking… pill as unknown.
    const Case cases[] = {
        {"inactive subscription over a trusted network", false, "trusted", true, "Monitoring is paused",
         "Pill { Text = Subscription inactive, Tone = Warn }", "attention", "Subscription:False"},
        {"inactive subscription over unverified", false, "unverified", false, "Monitoring is paused",
         "Pill { Text = Subscription inactive, Tone = Warn }", "attention", "Subscription:False"},
        {"trusted by protection", true, "trusted", false, "Trusted network",
         "Pill { Text = Not monitored here, Tone = Neutral }", "attention", "This network:False"},
        {"trusted network over unverified", true, "unverified", true, "Trusted network",
         "Pill { Text = Not monitored here, Tone = Neutral }", "attention", "Your account:False"},
        {"unverified", true, "unverified", false, "Not reaching Veridane",
         "Pill { Text = Not protected, Tone = Danger }", "problem", "This network:True"},
        {"verified without a time", true, "verified", false, "Monitoring is on",
         "Pill { Text = Checking…, Tone = Neutral }", "on", "This network:False"},
        {"unknown", true, "unknown", false, "Monitoring is on", "Pill { Text = Checking…, Tone = Neutral }", "on",
         "This network:False"},
    };
    for (const Case& c : cases) {
        AppStatus status = Linked("on", c.protection);
        status.Subscription = c.subscription;
        status.Network = Network("wifi", "Cafe", c.networkTrusted);
        View view = Build(status);
        EXPECT_EQ(view.Title, c.title) << c.name;
        EXPECT_EQ(Print(*view.Pill), c.pill) << c.name;
        EXPECT_EQ(view.TrayState, c.trayState) << c.name;
        EXPECT_EQ(view.Tooltip, "Veridane: " + c.title) << c.name;
        // When protection is unverified the network card is left out, so a trusted network over
        // unverified puts the account card first.
        const Card& first = view.Cards[0];
        EXPECT_EQ(first.Label.value_or("") + ":" + (first.Alert ? "True" : "False"), c.firstCard) << c.name;
    }
}

TEST(StatusView, TheNetworkCardFollowsTheNetwork) {
    struct Case {
        const char* name;
        std::string protection;
        std::optional<Api::NetworkStatus> network;
        std::optional<std::string> card;  // none: no network card
    };
    const Case cases[] = {
        {"no network yet", "checking", std::nullopt, std::nullopt},
        {"not connected", "checking", Network("none", "ignored"), "This network:False:TTitleNot connected"},
        {"trusted", "trusted", Network("wifi", "Home", true),
         "This network:False:TTitleHome,TMutedApproved as trusted. On this network the PC uses the network's own "
         "DNS, so lookups are not recorded here. Gap rules still apply."},
        {"pending", "checking", Network("wired", "Lab", false, true),
         "This network:False:TTitleLab,TMutedWaiting for your group or anchor to approve trusting this network. This "
         "PC switches by itself once they do.,BcheckCheck nowQuiet"},
        {"pending and not connected", "checking", Network("none", "", false, true),
         "This network:False:TTitleNot connected,TMutedWaiting for your group or anchor to approve trusting this "
         "network. This PC switches by itself once they do.,BcheckCheck nowQuiet"},
        {"unverified leaves it out", "unverified", Network("wifi", "Cafe"), std::nullopt},
    };
    // A none kind reads Not connected whatever its label. Pending adds a Check now button, and
    // trusted explains the network's own DNS.
    for (const Case& c : cases) {
        AppStatus status = Linked("on", c.protection);
        status.Network = c.network;
        View view = Build(status);
        std::optional<std::string> card;
        // Records the card labelled This network that is not an alert card, as its label, alert
        // flag and line tokens.
        for (const Card& each : view.Cards) {
            if (each.Label != "This network" || each.Alert) continue;
            std::string text = *each.Label + ":False:";
            for (std::size_t i = 0; i < each.Lines.size(); ++i) text += (i ? "," : "") + View::Describe(each.Lines[i]);
            card = text;
        }
        EXPECT_EQ(card, c.card) << c.name;
    }
}

TEST(StatusView, TheUnverifiedCardOffersTrustUnlessApprovalIsPending) {
    AppStatus status = Linked("on", "unverified");
    status.ProtectionDetail = "Lookups go to 192.0.2.1 instead.";
    status.Network = Network("wifi", "Cafe");
    View view = Build(status);
    // ProtectionDetail replaces the body text of the alert card. Lines[2] is its button row.
    ASSERT_TRUE(view.Cards[0].Alert);
    EXPECT_EQ(View::Describe(view.Cards[0].Lines[0]), "TBodyLookups go to 192.0.2.1 instead.");
    EXPECT_EQ(View::Describe(view.Cards[0].Lines[2]),
              "BtrustAsk to trust this networkPrimary/checkCheck againSecondary");

    // With no network at all the trust button is still offered; only a pending approval drops it.
    status.Network.reset();
    EXPECT_EQ(View::Describe(Build(status).Cards[0].Lines[2]),
              "BtrustAsk to trust this networkPrimary/checkCheck againSecondary");
}

TEST(StatusView, BannersTakeTheirTurn) {
    const Banner transient{"Monitoring is off.", Tone::Ok};
    struct Case {
        const char* name;
        std::function<void(AppStatus&)> change;
        std::optional<Banner> given;
        std::string banner;
    };
    const Case cases[] = {
        {"nothing to say", [](AppStatus&) {}, std::nullopt, ""},
        {"plain DNS", [](AppStatus& s) { s.PlainDns = true; }, std::nullopt,
         "Banner { Text = Development install: this PC uses plain DNS to the local resolver., Tone = Neutral }"},
        {"report pending over plain DNS",
         [](AppStatus& s) {
             s.PlainDns = true;
             s.ReportPending = true;
         },
         std::nullopt,
         "Banner { Text = Your group will be told about the change when this PC is back online., Tone = Warn }"},
        {"last error over report pending",
         [](AppStatus& s) {
             s.ReportPending = true;
             s.LastError = "The server did not answer in time.";
         },
         std::nullopt, "Banner { Text = The server did not answer in time., Tone = Warn }"},
        {"unreachable over last error",
         [](AppStatus& s) {
             s.LastError = "The server did not answer in time.";
             s.ServerReachable = false;
         },
         std::nullopt,
         "Banner { Text = Can't reach app.veridane.example right now. Settings will update when it is back., Tone = "
         "Warn }"},
        {"notice over every status banner",
         [](AppStatus& s) {
             s.ServerReachable = false;
             s.Notice = "Your group changed this PC's settings.";
         },
         std::nullopt, "Banner { Text = Your group changed this PC's settings., Tone = Warn }"},
        {"the window's banner over the notice", [](AppStatus& s) { s.Notice = "Ignored."; }, transient,
         "Banner { Text = Monitoring is off., Tone = Ok }"},
    };
    // Each case adds one source on top of a lower one and expects the higher to win. The order is:
    // the window's banner, notice, unreachable server, last error, pending report, plain DNS.
    for (const Case& c : cases) {
        AppStatus status = Linked("on");
        c.change(status);
        View view = Build(status, true, c.given);
        EXPECT_EQ(view.Banner ? Print(*view.Banner) : "", c.banner) << c.name;
    }

    // On the off screen a notice still beats the pending report that this screen otherwise shows.
    AppStatus off = Linked("off");
    off.ReportPending = true;
    off.Notice = "Settings changed.";
    EXPECT_EQ(Print(*Build(off).Banner), "Banner { Text = Settings changed., Tone = Warn }");
    // With no status at all, the window's own banner is still shown.
    EXPECT_EQ(Print(*Build(std::nullopt, true, transient).Banner), "Banner { Text = Monitoring is off., Tone = Ok }");
}

TEST(StatusView, TheUpdateCardFollowsTheInstallersState) {
    struct Case {
        std::optional<std::string> updateStatus;
        std::string card;
    };
    const Case cases[] = {
        {"installing", "Update:False:TBodyInstalling version 2.0.0. The app closes and comes back by itself in a "
                       "moment."},
        {"failed", "Update:False:TBodyVersion 2.0.0 could not be installed automatically. Download it to update this "
                   "PC.,BupdateDownload updateSecondary"},
        {std::nullopt, "Update:False:TBodyVersion 2.0.0 is available.,BupdateDownload updateSecondary"},
        {"later", "Update:False:TBodyVersion 2.0.0 is available.,BupdateDownload updateSecondary"},
    };
    for (const Case& c : cases) {
        AppStatus status = Linked("on");
        status.Update = Core::ReleaseInfo{"2.0.0", "https://downloads.veridane.example/2.0.0", std::nullopt, true};
        // Installing shows no button, failed asks for a download, and both an absent value and an
        // unrecognised one such as later read as available.
        status.UpdateStatus = c.updateStatus;
        View view = Build(status);
        // There are two cards, the update card and then the account card; no network is set, so
        // there is no network card.
        ASSERT_EQ(view.Cards.size(), 2u);
        std::string card = *view.Cards[0].Label + ":False:";
        for (std::size_t i = 0; i < view.Cards[0].Lines.size(); ++i)
            card += (i ? "," : "") + View::Describe(view.Cards[0].Lines[i]);
        EXPECT_EQ(card, c.card) << c.updateStatus.value_or("(none)");
    }
}

TEST(StatusView, WhoNamesTheDeviceAndItsOwner) {
    struct Case {
        std::optional<std::string> device, owner;
        std::string who;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "This PC"},
        {"Study PC", "", "Study PC"},
        {std::nullopt, "Ana", "This PC · reports to Ana"},
        {"", "Ana", " · reports to Ana"},
    };
    // An absent device name becomes This PC, but an empty one stays empty. An empty owner name
    // adds no reports-to part.
    for (const Case& c : cases) {
        AppStatus status;
        status.DeviceName = c.device;
        status.OwnerName = c.owner;
        EXPECT_EQ(StatusView::Who(status), c.who);
    }
}

TEST(StatusView, TheExceptionsButtonCountsThem) {
    for (auto [count, text] : std::initializer_list<std::pair<int, const char*>>{
             {0, "Exceptions"}, {-3, "Exceptions"}, {1, "Exceptions (1)"}, {12, "Exceptions (12)"}}) {
        AppStatus status;
        status.ExceptionCount = count;
        // buttons[2] is the third button of the account card's first line. A count of zero or less
        // adds no number.
        Card card = StatusView::AccountCard(status);
        const auto& buttons = std::get<ButtonsLine>(card.Lines[0]).Buttons;
        EXPECT_EQ(Print(buttons[2]), std::string("ButtonSpec { Id = exceptions, Text = ") + text + ", Kind = Quiet }");
    }
}

TEST(StatusView, TheHostComesFromAnAbsoluteAddressOnly) {
    struct Case {
        std::optional<std::string> baseUrl;
        std::string footer;
        std::string unreachable;
    };
    const Case cases[] = {
        {"https://App.Veridane.example:8443/path?q", " · app.veridane.example", "Can't reach app.veridane.example "},
        {"http://[2001:db8::5]/", " · [2001:db8::5]", "Can't reach [2001:db8::5] "},
        {"ftp://Files.Veridane.example/x", " · files.veridane.example", "Can't reach files.veridane.example "},
        {"wss://push.veridane.example:9000", " · push.veridane.example", "Can't reach push.veridane.example "},
        {"https://user@app.veridane.example/", " · app.veridane.example", "Can't reach app.veridane.example "},
        {"mailto:help@veridane.example", " · mailto:help@veridane.example", "Can't reach mailto:help@veridane.example "},
        {"not a uri", " · not a uri", "Can't reach not a uri "},
        {"", " · ", "Can't reach  "},
        {std::nullopt, " · ", "Can't reach  "},
    };
    // The host is lower-cased and stripped of user, port, path and query, with IPv6 brackets kept,
    // for any scheme with an authority. Text without an authority is shown whole, and an absent or
    // empty URL leaves nothing after the separator.
    for (const Case& c : cases) {
        AppStatus status = Status("unlinked");
        status.BaseUrl = c.baseUrl;
        EXPECT_EQ(Build(status).FooterText, Footer + c.footer) << c.footer;
        // The same host starts the unreachable banner of the on screen.
        status.State = "on";
        status.ServerReachable = false;
        EXPECT_EQ(Build(status).Banner->Text.rfind(c.unreachable, 0), 0u) << Build(status).Banner->Text;
    }
}

TEST(StatusView, AgoCountsWholeMinutesThenHours) {
    struct Case {
        std::int64_t ticksBefore;  // how long before now
        std::string text;
    };
    constexpr std::int64_t minute = DateTimeOffset::TicksPerMinute;
    // Negative spans and spans under a minute read just now. Minutes are floored, so just under an
    // hour is 59 min; from 60 minutes on, whole hours are floored too, so 119 minutes is 1 hr.
    const Case cases[] = {
        {-5 * minute, "just now"},
        {0, "just now"},
        {minute - 1, "just now"},
        {minute, "1 min ago"},
        {2 * minute, "2 min ago"},
        {60 * minute - 6'000'000, "59 min ago"},
        {60 * minute, "1 hr ago"},
        {119 * minute, "1 hr ago"},
        {120 * minute, "2 hr ago"},
        {3 * 24 * 60 * minute, "72 hr ago"},
    };
    // In the extreme span the minutes clamp at 2^31 − 1, which divided by 60 gives 35791394 hours.
    for (const Case& c : cases)
        EXPECT_EQ(StatusView::Ago(DateTimeOffset::FromUtcTicks(Now.UtcTicks - c.ticksBefore), Now), c.text)
            << c.ticksBefore;
    // Spans beyond 2^31 minutes stop at the largest count instead of wrapping.
    EXPECT_EQ(StatusView::Ago(DateTimeOffset::MinValue(), DateTimeOffset::FromUtcTicks(DateTimeOffset::MaxTicks)),
              "35791394 hr ago");
    // A time after now is never counted, even across the whole range.
    EXPECT_EQ(StatusView::Ago(DateTimeOffset::FromUtcTicks(DateTimeOffset::MaxTicks), DateTimeOffset::MinValue()),
              "just now");
}

// Five hours behind at every instant.
int MinusFiveHours(std::int64_t) { return -300; }
// A zone that moves from one to two hours ahead at 2026-03-01T23:00Z.
int SummerAtEleven(std::int64_t utcTicks) { return utcTicks < Utc(2026, 3, 1, 23, 0).UtcTicks ? 60 : 120; }

TEST(StatusView, WhenGivesTheLocalTimeAndTheDateOnAnotherDay) {
    struct Case {
        DateTimeOffset at, now;
        LocalOffsetAt zone;
        std::string text;
    };
    const Case cases[] = {
        {Utc(2026, 3, 2, 8, 5), Now, PlusOneHour, "9:05 AM"},
        {Utc(2026, 3, 2, 11, 0), Now, PlusOneHour, "12:00 PM"},
        {Utc(2026, 3, 1, 23, 0), Now, PlusOneHour, "12:00 AM"},
        {Utc(2026, 3, 2, 22, 59), Now, PlusOneHour, "11:59 PM"},
        {Utc(2026, 3, 4, 22, 30), Utc(2026, 3, 4, 23, 1), PlusOneHour, "Mar 4, 11:30 PM"},
        {Utc(2026, 3, 4, 22, 30), Utc(2026, 3, 4, 22, 59), PlusOneHour, "11:30 PM"},
        {Utc(2026, 12, 25, 14, 7), Utc(2027, 1, 2, 9, 0), MinusFiveHours, "Dec 25, 9:07 AM"},
        // Each instant takes its own offset: 23:30 the first day, although now is already the next.
        {Utc(2026, 3, 1, 22, 30), Utc(2026, 3, 1, 23, 30), SummerAtEleven, "Mar 1, 11:30 PM"},
        {DateTimeOffset::MinValue(), Now, MinusFiveHours, "Jan 1, 12:00 AM"},
    };
    // Each instant is shifted by the offset the zone gives for that instant, and times use a
    // 12-hour clock. If the local day differs from now's local day, month and day come first, with
    // no year. For example, 22:30 UTC is 11:30 PM local; with now at 23:01 UTC, which is 12:01 AM
    // the next local day, the date is added, but at 22:59 it is not. Five hours back from the
    // earliest value stays at it, so that case reads as midnight.
    for (const Case& c : cases) EXPECT_EQ(StatusView::When(c.at, c.now, c.zone), c.text) << c.text;
}

TEST(StatusView, OffSinceShowsWhenMonitoringWentOff) {
    AppStatus status = Linked("off");
    EXPECT_EQ(Print(*Build(status).Pill), "Pill { Text = Off, Tone = Danger }");
    // 17:45 UTC is 6:45 PM local, on a day other than now's, so the pill carries the date.
    status.OffSince = Utc(2026, 2, 27, 17, 45);
    EXPECT_EQ(Print(*Build(status).Pill), "Pill { Text = Off since Feb 27, 6:45 PM, Tone = Danger }");
}

TEST(StatusView, EverythingDrawnIsInTheSignatureAndNothingElse) {
    AppStatus status = Linked("on", "verified");
    status.VerifiedAt = Now;
    status.Network = Network("wifi", "Home");
    const View base = Build(status);
    struct Case {
        const char* name;
        std::function<void(View&)> change;
        bool drawn;
    };
    // Replaces every card with one, so each case changes a single drawn detail against the base's
    // network card.
    auto setCards = [](View& v, Card card) { v.Cards = {card}; };
    const Case cases[] = {
        {"title", [](View& v) { v.Title += "!"; }, true},
        {"subtitle", [](View& v) { v.Subtitle += "!"; }, true},
        {"pill text", [](View& v) { v.Pill->Text += "!"; }, true},
        {"pill tone", [](View& v) { v.Pill->Tone = Tone::Warn; }, true},
        {"no pill", [](View& v) { v.Pill.reset(); }, true},
        {"mark", [](View& v) { v.MarkOn = false; }, true},
        {"banner", [](View& v) { v.Banner = Banner{"", Tone::Ok}; }, true},
        {"footer action", [](View& v) { v.FooterAction->Kind = ButtonKind::Quiet; }, true},
        {"footer text", [](View& v) { v.FooterText += "!"; }, true},
        {"card label", [&](View& v) { setCards(v, Card{"x", {}, false}); }, true},
        {"card alert", [&](View& v) { setCards(v, Card{"This network", {}, true}); }, true},
        {"line style", [&](View& v) { setCards(v, Card{"This network", {TextLine{"Home", TextStyle::Body}}, false}); },
         true},
        {"code line", [&](View& v) { setCards(v, Card{"This network", {CodeLine{"Home"}}, false}); }, true},
        {"button kind",
         [&](View& v) {
             setCards(v, Card{"This network", {ButtonsLine{{{"check", "Check now", ButtonKind::Primary}}}}, false});
         },
         true},
        {"tray state", [](View& v) { v.TrayState = "problem"; }, false},
        {"tooltip", [](View& v) { v.Tooltip = "Veridane: other"; }, false},
    };
    for (const Case& c : cases) {
        View changed = base;
        c.change(changed);
        // Drawn changes must alter the signature; changes to tray state and tooltip must leave it
        // as it was.
        EXPECT_EQ(changed.Signature() != base.Signature(), c.drawn) << c.name;
    }
}

TEST(StatusView, SameScreenSameSignatureAlthoughTheViewsDiffer) {
    AppStatus status = Linked("on", "verified");
    status.VerifiedAt = Now - std::chrono::minutes(3);
    status.Network = Network("wired", "Office");
    View first = Build(status);
    View second = Build(status);
    EXPECT_EQ(first.Signature(), second.Signature());
    // Lists compare by identity: separately built views are never equal, a copy is.
    EXPECT_FALSE(first == second);
    View copy = first;
    EXPECT_TRUE(copy == first);
    // The pill compares by value, so two separate builds agree on it.
    EXPECT_EQ(first.Pill, second.Pill);

    // What the view does not show does not change the signature.
    status.LastHeartbeat = Now;
    status.Version = "9.9.9";
    status.OffSince = Now;
    // Heartbeat, version and OffSince are not shown on the on screen, so the signature stays the
    // same.
    EXPECT_EQ(Build(status).Signature(), first.Signature());
    // A minute later the pill reads differently.
    EXPECT_NE(StatusView::Build(status, true, std::nullopt, false, Now + std::chrono::minutes(1), PlusOneHour)
                  .Signature(),
              first.Signature());
}

TEST(StatusView, LinesTellTheirKindInTheirToken) {
    struct Case {
        Line line;
        std::string token, printed;
    };
    const Case cases[] = {
        {TextLine{"Hello", TextStyle::Small}, "TSmallHello", "TextLine { Text = Hello, Style = Small }"},
        {TextLine{"", TextStyle::Title}, "TTitle", "TextLine { Text = , Style = Title }"},
        {CodeLine{"AB-12"}, "CAB-12", "CodeLine { Code = AB-12 }"},
        {ButtonsLine{{{"a", "A", ButtonKind::Primary}, {"b", "B", ButtonKind::Danger}}}, "BaAPrimary/bBDanger", ""},
        {ButtonsLine{}, "B", ""},
        {CodeEntryLine{}, "E", "CodeEntryLine { }"},
    };
    for (const Case& c : cases) {
        // A token is a kind letter, then the style if any, then the text. Buttons join id, text
        // and kind, separated by /, and an empty button row is just B.
        EXPECT_EQ(View::Describe(c.line), c.token);
        if (const auto* text = std::get_if<TextLine>(&c.line)) {
            EXPECT_EQ(Print(*text), c.printed);
        }
        if (const auto* code = std::get_if<CodeLine>(&c.line)) {
            EXPECT_EQ(Print(*code), c.printed);
        }
        if (const auto* entry = std::get_if<CodeEntryLine>(&c.line)) {
            EXPECT_EQ(Print(*entry), c.printed);
        }
    }
}

TEST(StatusView, OutsideTextCannotReorderOrBreakTheScreen) {
    struct Case {
        std::string in, shown;
    };
    const Case cases[] = {
        {"Study PC", "Study PC"},
        {"a\tb\r\nc\x7f" "d", "a b  c d"},
        {"x\xC2\x85y", "x y"},                             // U+0085, a C1 control
        {"abc\xE2\x80\xAE" "cba", "abccba"},                // right-to-left override
        {"\xE2\x81\xA7" "x\xE2\x81\xA9", "x"},              // a right-to-left isolate and its end
        {"a\xE2\x80\x8F!\xD8\x9C" "b", "a!b"},                 // a right-to-left mark and an Arabic letter mark
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // Hebrew letters stay
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    // Each control character becomes one space and none are collapsed, so CR LF gives two.
    // Direction controls are removed, right-to-left letters are kept, and an invalid byte becomes
    // the replacement character.
    for (const Case& c : cases) EXPECT_EQ(StatusView::Shown(c.in), c.shown) << c.in;

    AppStatus status = Linked("on", "unverified");
    status.DeviceName = "\xE2\x80\xAE" "CP\nydutS";
    status.OwnerName = std::string(10'000, 'o');
    status.ProtectionDetail = "bad\x1b[2J";
    status.Notice = "line\nbreak";
    View view = Build(status, true, Banner{"refused\r\n", Tone::Danger});
    // Build cleans the device name, protection detail, notice and the given banner. The 10
    // 000-character owner name is kept whole.
    EXPECT_EQ(view.Subtitle, "CP ydutS · reports to " + std::string(10'000, 'o'));
    EXPECT_EQ(View::Describe(view.Cards[0].Lines[0]), "TBodybad [2J");
    EXPECT_EQ(view.Banner->Text, "refused  ");
    // Without a given banner, the cleaned notice is shown.
    EXPECT_EQ(Build(status).Banner->Text, "line break");
}

}  // namespace
}  // namespace Veridane::Ui
