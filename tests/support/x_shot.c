// Writes a PNG of the whole X screen, menus and tray included, which a page screenshot can't
// show. Usage: x_shot OUT.png. Exit code 0 when written, 1 on a display or file error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spng.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// The channel's value scaled to 8 bits, whatever the visual's mask.
static uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  unsigned long max = mask >> shift;
  return (uint8_t)(((pixel & mask) >> shift) * 255 / max);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: x_shot OUT.png\n");
    return 1;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x_shot: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, (unsigned)attributes.width,
                            (unsigned)attributes.height, AllPlanes, ZPixmap);
  if (!image) {
    fprintf(stderr, "x_shot: the screen could not be read\n");
    return 1;
  }
  size_t width = (size_t)attributes.width, height = (size_t)attributes.height;
  uint8_t* rgba = malloc(width * height * 4);
  if (!rgba) return 1;
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, (int)x, (int)y);
      uint8_t* out = rgba + (y * width + x) * 4;
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
      out[3] = 255;
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);

  FILE* file = fopen(argv[1], "wb");
  if (!file) {
    fprintf(stderr, "x_shot: can't write %s\n", argv[1]);
    return 1;
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  struct spng_ihdr header = {.width = (uint32_t)width,
                             .height = (uint32_t)height,
                             .bit_depth = 8,
                             .color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  int error = spng_set_png_file(ctx, file);
  if (!error) error = spng_set_ihdr(ctx, &header);
  if (!error)
    error = spng_encode_image(ctx, rgba, width * height * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  free(rgba);
  if (fclose(file) != 0 && !error) error = -1;
  if (error) {
    fprintf(stderr, "x_shot: the picture could not be written (%d)\n", error);
    return 1;
  }
  return 0;
}
