#include "SunRise.h"

#include <cmath>

#include "common.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kJ2000 = 2451545.0;          // Julian date of 2000-01-01 12:00 UTC
constexpr double kUnixEpochJD = 2440587.5;    // Julian date of 1970-01-01 00:00 UTC
constexpr double kObliquity = 23.4397;        // axial tilt, degrees
constexpr double kRiseAltitude = -0.833;      // refraction plus the sun's radius
constexpr double kCivilAltitude = -6.0;

double Rad(double deg) {
    return deg * kPi / 180.0;
}
double Deg(double rad) {
    return rad * 180.0 / kPi;
}


time_t FromJulian(double jd) {
    return (time_t)std::llround((jd - kUnixEpochJD) * 86400.0);
}

struct SolarDay {
    double transit; // Julian date of solar noon
    double cosHourAngle;
};

// Solar noon and hour-angle cosine for day `n` after J2000 (noon UTC) at
// `longitude` east.
SolarDay Solve(double n, double latitude, double longitude, double altitude) {
    double jstar = n - longitude / 360.0;
    double m = std::fmod(357.5291 + 0.98560028 * jstar, 360.0);
    double mr = Rad(m);
    double c = 1.9148 * std::sin(mr) + 0.0200 * std::sin(2 * mr) + 0.0003 * std::sin(3 * mr);
    double lambda = std::fmod(m + c + 180.0 + 102.9372, 360.0);
    double lr = Rad(lambda);
    SolarDay out;
    out.transit = kJ2000 + jstar + 0.0053 * std::sin(mr) - 0.0069 * std::sin(2 * lr);
    double sinDecl = std::sin(lr) * std::sin(Rad(kObliquity));
    double cosDecl = std::cos(std::asin(sinDecl));
    double phi = Rad(latitude);
    out.cosHourAngle = (std::sin(Rad(altitude)) - std::sin(phi) * sinDecl) /
                       (std::cos(phi) * cosDecl);
    return out;
}

long LocalDayNumber(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

} // namespace

void SunRise::calculate(double latitude, double longitude, long when, TwilightType kind) {
    const double altitude = kind == TWILIGHT_CIVIL ? kCivilAltitude : kRiseAltitude;
    time_t t = (time_t)when;
    const long wanted = LocalDayNumber(t);

    // Start from the UTC day of the local date; where the time zone is far
    // from the longitude's solar time the transit can fall on a neighbouring
    // local date, so step the day until it lands on the wanted one.
    double n = (double)wanted + kUnixEpochJD + 0.5 - kJ2000;
    SolarDay day = Solve(n, latitude, longitude, altitude);
    for (int i = 0; i < 2; ++i) {
        long got = LocalDayNumber(FromJulian(day.transit));
        if (got == wanted) {
            break;
        }
        n += got < wanted ? 1.0 : -1.0;
        day = Solve(n, latitude, longitude, altitude);
    }

    noonTime = FromJulian(day.transit);
    if (day.cosHourAngle > 1.0) { // the sun stays below the altitude all day
        hasRise = hasSet = false;
        riseTime = setTime = noonTime;
        return;
    }
    if (day.cosHourAngle < -1.0) { // the sun stays above it
        hasRise = hasSet = false;
        riseTime = noonTime - 43200;
        setTime = noonTime + 43200;
        return;
    }
    double omega = Deg(std::acos(day.cosHourAngle));
    riseTime = FromJulian(day.transit - omega / 360.0);
    setTime = FromJulian(day.transit + omega / 360.0);
    hasRise = hasSet = true;
}
