// The laser pointer's dot in a camera frame: the frame is decoded, and the
// centre of the largest blob of the dot's colour is located.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

class Mat2Img {
public:
    // Decodes a JPEG (its start-of-image marker put back when missing);
    // -1 when there are no bytes, 0 otherwise (an undecodable frame gives
    // an empty image).
    static int JPEGToMat(cv::Mat& image, std::vector<unsigned char> jpeg);
};

// The dot's colour in OpenCV's 8-bit HSV, bounds inclusive.
inline const cv::Scalar k_dot_hsv_lower(100, 43, 255);
inline const cv::Scalar k_dot_hsv_upper(155, 255, 255);

// The analysed frame is saved here (in the status port's web directory,
// so the application finds it at that port).
inline constexpr const char* k_dot_debug_image = "/overlay/work/www/tmp_img_src.jpeg";

// The dot's centre in whole pixels, (0, 0) when there is none. A dark
// frame is brightened in place first. `marked` is not used.
cv::Point_<double> get_redpointposition(cv::Mat& image, cv::Mat& marked);
