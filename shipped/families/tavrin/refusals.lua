-- What the family's instruments mean by the error byte of a refused request.
return {
  [1] = "the request has the wrong length",
  [2] = "a value is out of its range",
  [3] = "the instrument is not in a state to do it",
  [10] = "the image is for another device",
  [11] = "the image's checksum does not match",
}
