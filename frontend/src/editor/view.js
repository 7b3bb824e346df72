// The editor page's view store: zoom, snap and the active tool.
import { get, patch, writable } from '../stores/store.js';
import { clampZoom, zoomIn as stepIn, zoomOut as stepOut } from './zoom.js';

export const timelineView = writable({ pixelsPerBar: 120, snapValue: '1beat', activeTool: 'cursor' });

export const setZoom = (value) => patch(timelineView, { pixelsPerBar: clampZoom(value) });
export const zoomIn = () => setZoom(stepIn(get(timelineView).pixelsPerBar));
export const zoomOut = () => setZoom(stepOut(get(timelineView).pixelsPerBar));
export const setSnap = (snapValue) => patch(timelineView, { snapValue });
export const setTool = (activeTool) => patch(timelineView, { activeTool });
