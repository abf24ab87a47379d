// A gradient that shows where each pixel lies: red counts the pixels from the left and green
// the pixels from the bottom, in steps of 1/255; blue is 0.2, 51 of 255.
void main()
{
    gl_FragColor = vec4(floor(gl_FragCoord.xy) / 255.0, 0.2, 1.0);
}
