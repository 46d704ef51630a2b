#pragma once
/*
 * Sun rise and set, or dawn and dusk, for one local date at one place.
 *
 * The standard sunrise equation (mean anomaly, equation of the centre,
 * ecliptic longitude, declination, hour angle), good to about a minute away
 * from the polar circles. A plain value object, no shared state: any thread.
 */

#include <ctime>

enum TwilightType {
    TWILIGHT_NONE = 0,  // rise and set: the sun's upper edge on the horizon, with refraction
    TWILIGHT_CIVIL = 1, // dawn and dusk: the sun's centre 6 degrees below the horizon
};

class SunRise {
public:
    // Latitude north and longitude east in degrees (south and west negative).
    // `when` picks the local date (time zone of the process); afterwards
    // riseTime falls on that date's morning and setTime on its evening.
    // When the sun does not cross the chosen altitude that day, hasRise and
    // hasSet are false and both times are the solar noon (sun always below)
    // or noon -/+ 12 hours (sun always above).
    void calculate(double latitude, double longitude, long when, TwilightType kind);

    time_t riseTime = 0;
    time_t setTime = 0;
    time_t noonTime = 0;
    bool hasRise = false;
    bool hasSet = false;
};
