// The default font, Inter, served with the front end itself: the projector, the stage and a phone
// draw the same letters with no font installed and no Internet. Each weight's faces are split by
// Unicode range, so a page downloads only the files its text needs.
import '@fontsource/inter/400.css';
import '@fontsource/inter/400-italic.css';
import '@fontsource/inter/600.css';
import '@fontsource/inter/700.css';
import '@fontsource/inter/700-italic.css';
