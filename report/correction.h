#pragma once

// The angle error over a turn as the next tool takes it: binned by the angle, and a correction
// table from the orders, with the systematic accuracy that table leaves once added.

#include "report/report_model.h"

#include <QtGlobal>

#include <vector>

namespace report
{

// Streams (angle, value) pairs into TURN_BINS bins of the angle: mean and σ per bin.
class TurnBins
{
public:
    TurnBins();
    void add(qint64 angle_raw, double value);
    TurnCurve result() const;

private:
    std::vector<qint64> m_n;
    std::vector<double> m_mean, m_m2; // Welford's running mean and sum of squares about it
};

// The bin an angle count falls in.
int turn_bin(qint64 angle_raw);

// How closely the angle error repeats from one revolution to the next: twice the σ of each
// bin of the curve over a turn (the revolutions' samples in it), as the root mean square over
// the bins and the largest. Bins with fewer than REPEATABILITY_MIN_SAMPLES are left out.
inline constexpr qint64 REPEATABILITY_MIN_SAMPLES = 3;
struct Repeatability {
    int bins = 0; // bins it rests on
    double rms_2sigma_arcsec = 0;
    double max_2sigma_arcsec = 0;
    int worst_bin = -1;
};
Repeatability repeatability(const TurnCurve &curve);

// An order's value at the angle theta (radians): amplitude · sin(order · theta + phase).
double order_value(const OrderAmplitude &o, double theta);

// Peak-to-peak over a turn of the orders' sum, on a grid of `points` angles.
double orders_pp(const std::vector<OrderAmplitude> &orders, int points = 16 * TURN_BINS);

// A segment's systematic accuracy: the analysis's own figure, or where it gave none (0), the
// peak-to-peak of its detected orders' sum.
double systematic_pp(const ConstantSpeed &c);

// A segment's correction: in each bin, less the sum of its detected angle-error orders at the
// bin's centre. It predicts the peak-to-peak of what remains once it is added, on a grid 16
// times finer than the bins (the step of a bin), with twice each corrected order's uncertainty
// (k = 2) added, as though every order were off by it at the same angle. An order below its
// threshold is neither corrected nor counted: the systematic error is the detected orders'.
Correction correction_table(const ConstantSpeed &c, size_t segment);

// A correction for each constant-speed segment that has angle-error orders.
std::vector<Correction> correction_tables(const Report &r);

} // namespace report
