/*
 * Turns a camera JPEG into an OpenCV image and finds the dot. The frame is brightened if nearly
 * black, saved as a debug image and thresholded in HSV, and the external contours of the mask are
 * measured. The centroid of the contour with the largest positive area is returned in whole
 * pixels. Contours of zero area are never picked, and among equal areas the first one found wins.
 */
#include "vision/dot.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>

#include "util/board.h"

int Mat2Img::JPEGToMat(cv::Mat& image, std::vector<unsigned char> jpeg) {
    if (jpeg.empty()) return -1;
    // Bytes that do not begin with FF D8 get those two bytes prepended; a one-byte input is kept
    // and prefixed too.
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        // A frame whose first bytes were cut off.
        static const unsigned char soi[] = {0xFF, 0xD8};
        jpeg.insert(jpeg.begin(), soi, soi + 2);
    }
    image = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    return 0;
}

cv::Point_<double> get_redpointposition(cv::Mat& image, cv::Mat& /*marked*/) {
    cv::Point_<double> centre(0, 0);
    if (image.empty()) {
        printf("%s: empty image\n", __func__);
        return centre;
    }
    // Shares the caller's pixels.
    cv::Mat working = image;
    printf("%s: channels %d, size %dx%d\n", __func__, working.channels(), working.cols, working.rows);

    cv::Mat grey;
    cv::cvtColor(working, grey, cv::COLOR_BGR2GRAY);
    // A mean below 4 on the 0–255 grey scale counts as dark; tripling with saturation maps 80 to
    // 240 and 100 to 255.
    if (cv::mean(grey)[0] < 4.0) {
        printf("%s: dark frame, brightened\n", __func__);
        working.convertTo(working, -1, 3.0, 0.0);
    }
    try {
        cv::imwrite(board_path(k_dot_debug_image), working);
    } catch (const cv::Exception&) {
        // The debug image is not needed to locate the dot.
    }

    cv::Mat hsv;
    cv::cvtColor(working, hsv, cv::COLOR_BGR2HSV);
    cv::Mat mask;
    cv::inRange(hsv, k_dot_hsv_lower, k_dot_hsv_upper, mask);
    const cv::Mat kernel = cv::Mat::ones(1, 1, CV_8U);
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    printf("%s: mask ready\n", __func__);

    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    // More than 19 contours only prints a warning; all of them are still measured.
    if (contours.size() > 19) printf("too much light !\n");

    double best = 0.0;
    for (const auto& contour : contours) {
        cv::Moments m = cv::moments(contour, false);
        double x = m.m00 != 0 ? m.m10 / m.m00 : 0.0;
        double y = m.m00 != 0 ? m.m01 / m.m00 : 0.0;
        // Truncated towards zero; negative values become 0.
        x = x > 0 ? static_cast<double>(static_cast<long>(x)) : 0.0;
        y = y > 0 ? static_cast<double>(static_cast<long>(y)) : 0.0;
        double area = cv::contourArea(contour, false);
        if (area > 0 && area > best) {
            best = area;
            centre = cv::Point_<double>(x, y);
        }
    }
    printf("center:%f:%f\n", centre.x, centre.y);
    return centre;
}
