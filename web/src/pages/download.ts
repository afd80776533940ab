// The public download page: its markup is the template's; the script gives it the theme.
import './download.css';
import { boot } from '../lib/boot';

boot();
