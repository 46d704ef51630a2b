/*
 * Builds the holiday table as one JSON tree on the first request and gives each caller its own
 * copy. Two helpers make the entries, one for fixed calendar dates and one for rules that must be
 * worked out for a given year; a third function appends them to a single array.
 */
#include "LocaleHolder.h"

namespace {

Json::Value Fixed(const char* name, const char* shortName, int month, int day) {
    Json::Value h;
    h["name"] = name;
    h["shortName"] = shortName;
    h["year"] = 0;
    h["month"] = month;
    h["day"] = day;
    return h;
}

// The week-th weekday `dow` of `month` counted from its start ("head") or
// its end ("tail"), moved by `offset` days; "easter" ignores week, dow, month.
Json::Value Calc(const char* name, const char* shortName, const char* type, int week, int dow,
                 int month, int offset) {
    Json::Value h;
    h["name"] = name;
    h["shortName"] = shortName;
    // The reference points into h, and the access itself creates "calc"; the fields set through it
    // land in the returned entry.
    Json::Value& c = h["calc"];
    c["type"] = type;
    c["week"] = week;
    c["dow"] = dow;
    c["offset"] = offset;
    // The Easter entries pass month 0, so their "calc" has no "month" key at all.
    if (month > 0) {
        c["month"] = month;
    }
    return h;
}

Json::Value BuildDefaultLocale() {
    Json::Value locale;
    locale["name"] = "Global";
    Json::Value& h = locale["holidays"];
    h = Json::Value(Json::arrayValue);
    h.append(Fixed("New Year's Day", "NewYearsDay", 1, 1));
    h.append(Calc("Martin Luther King Jr. Day", "MLKDay", "head", 3, 1, 1, 0));
    h.append(Fixed("Valentine's Day", "ValentinesDay", 2, 14));
    h.append(Calc("Presidents' Day", "PresidentsDay", "head", 3, 1, 2, 0));
    h.append(Fixed("St. Patrick's Day", "StPatricksDay", 3, 17));
    h.append(Calc("Good Friday", "GoodFriday", "easter", 0, 0, 0, -2));
    h.append(Calc("Easter Sunday", "Easter", "easter", 0, 0, 0, 0));
    h.append(Calc("Easter Monday", "EasterMonday", "easter", 0, 0, 0, 1));
    h.append(Calc("Mother's Day", "MothersDay", "head", 2, 0, 5, 0));
    h.append(Calc("Memorial Day", "MemorialDay", "tail", 1, 1, 5, 0));
    h.append(Calc("Father's Day", "FathersDay", "head", 3, 0, 6, 0));
    h.append(Fixed("Independence Day", "IndependenceDay", 7, 4));
    h.append(Calc("Labor Day", "LaborDay", "head", 1, 1, 9, 0));
    h.append(Calc("Columbus Day", "ColumbusDay", "head", 2, 1, 10, 0));
    h.append(Fixed("Halloween", "Halloween", 10, 31));
    h.append(Fixed("Veterans Day", "VeteransDay", 11, 11));
    h.append(Calc("Thanksgiving", "Thanksgiving", "head", 4, 4, 11, 0));
    // The day after the fourth Thursday, not the fourth Friday: in a November that begins on a
    // Friday the fourth Friday is the 22nd, but this gives 28 + 1 = 29.
    h.append(Calc("Black Friday", "BlackFriday", "head", 4, 4, 11, 1));
    h.append(Fixed("Christmas Eve", "ChristmasEve", 12, 24));
    h.append(Fixed("Christmas", "Christmas", 12, 25));
    h.append(Fixed("Boxing Day", "BoxingDay", 12, 26));
    h.append(Fixed("New Year's Eve", "NewYearsEve", 12, 31));
    return locale;
}

} // namespace

Json::Value LocaleHolder::GetLocale() {
    // C++ runs this initialisation once even when threads race here.
    static const Json::Value locale = BuildDefaultLocale();
    return locale;
}
