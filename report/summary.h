#pragma once

// What a report answers first, for the page's summary and the terminal's: the noise at rest,
// the accuracy over a turn and the speed's ripple, taken from the segment that holds the most
// samples, beside the stream's integrity and the number of warnings.

#include "report/report_model.h"

#include <QString>
#include <QStringList>

namespace report
{

struct Headline {
    const Standstill *noise = nullptr;    // the standstill with the most samples
    int noise_number = 0;                 // 1-based, as the page names it
    const ConstantSpeed *speed = nullptr; // the constant-speed segment with the most samples
    int speed_number = 0;
    const OrderAmplitude *error_order = nullptr; // its largest detected angle-error order
    const OrderAmplitude *speed_order = nullptr; // its largest detected speed order
    qint64 glitches = 0, restarts = 0, gaps = 0, malformed = 0;
    qint64 warnings = 0;
    // Warnings on the headline's segment that leave its accuracy or its ripple unfit to be
    // given (their codes), and those that only qualify them.
    QStringList accuracy_untrusted, ripple_untrusted, accuracy_caveats;
    bool intact() const { return glitches == 0 && restarts == 0 && gaps == 0 && malformed == 0; }
};

Headline headline_of(const Report &r);

// k = 2 uncertainties of a constant speed's figures, to the digits of which the page, the
// terminal and report.json print them: its speed from the angle's travel (the rotor's own),
// its speed reading's mean (quantised: it keeps the rounding's bias where the noise is below a
// count), its measured angle error's peak-to-peak (whose extremes are the noise's) and its
// systematic peak-to-peak (the detected orders' own uncertainties together).
double angle_rpm_uncertainty(const Report &r, const ConstantSpeed &c);
double reading_rpm_uncertainty(const ConstantSpeed &c);
double measured_pp_uncertainty(const ConstantSpeed &c);
double systematic_pp_uncertainty(const ConstantSpeed &c);

// "standstill 2", "constant speed 1": a segment as the page, the warnings' `where` and the
// summary name it (number 1-based).
QString standstill_name(int number);
QString constant_speed_name(int number);

} // namespace report
